// Printers over CUPS: OpenPrinterW, ClosePrinter, EnumPrintersW,
// DocumentPropertiesW.
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <cwchar>
#include <thread>
#include <vector>
#include "kernel32/handle.h"
#include "kernel32/text.h"
#include "winspool/cups_printer.h"
#include "winspool/own_queues.h"

namespace pb::spool {

// Answers the Windows printer calls by sending IPP requests to CUPS and turning the attributes
// that come back into handles, PRINTER_INFO_2W records and device modes. Opening a printer fetches
// its attributes and keeps them in a handle, which lists itself by queue name in a locked table.
// Lookups by handle, or by the name of an open queue, then reuse that snapshot, while other names
// are fetched afresh. Enumeration does not use the table: it lists the queues on each call, drops
// those whose origin rules them out, and lays the rest out in the caller's buffer. Failures are
// reported through SetLastError.
std::string narrow(const wchar_t* text) { return pb::toUtf8(text); }
std::wstring widen(const char* text) { return pb::fromUtf8(text); }

namespace {

// Every open printer handle keeps the capabilities read when it was opened,
// so that the calls its thread makes by the queue's name until ClosePrinter
// (capabilities, device modes, device contexts) agree and cost one request.
// A count call and its fill call must see the same list even when another
// thread opens the queue meanwhile and reads a changed one: a name is looked
// up among the calling thread's own handles first.
class PrinterHandle;
// Handles add and remove themselves in their constructor and destructor, so an entry never
// outlives the object it points to. Every access to the map is made under the lock.
struct OpenQueues {
  struct Open {
    // Serves only as an identity to compare when the handle is removed; it is not followed.
    const PrinterHandle* handle;
    // The thread that opened the handle, whichever thread uses it later.
    std::thread::id thread;
    std::shared_ptr<const Printer> printer;
  };
  std::mutex lock;
  std::map<std::string, std::vector<Open>> byName;  // oldest first
};

OpenQueues& openQueues() {
  static OpenQueues* q = new OpenQueues;  // outlives static destructors
  return *q;
}

class PrinterHandle : public pb::kernel::Object {
 public:
  PrinterHandle() = default;  // the print server
  // The pointer must not be null, because its name is the key in the table; OpenPrinterW gives up
  // before this when the fetch fails.
  explicit PrinterHandle(std::shared_ptr<const Printer> p) : printer(std::move(p)) {
    OpenQueues& q = openQueues();
    std::lock_guard<std::mutex> guard(q.lock);
    q.byName[printer->name].push_back({this, std::this_thread::get_id(), printer});
  }
  // Runs when the last shared owner lets go. A queue may be open several times, so only the entry
  // with this object's address is taken out and the other handles keep theirs.
  ~PrinterHandle() override {
    if (!printer) return;
    OpenQueues& q = openQueues();
    std::lock_guard<std::mutex> guard(q.lock);
    auto it = q.byName.find(printer->name);
    if (it == q.byName.end()) return;
    auto& opens = it->second;
    for (auto o = opens.begin(); o != opens.end(); ++o) {
      if (o->handle == this) {
        opens.erase(o);
        break;
      }
    }
    // An empty list must not stay behind: printerNamed takes front() of any list it finds.
    if (opens.empty()) q.byName.erase(it);
  }
  const std::shared_ptr<const Printer> printer;  // null for the print server
};

void addRequesting(ipp_t* request) {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
}

}  // namespace

// Percent-encodes the parts as it assembles them, so the name is passed as it is. A queue called
// office ends up with the path /printers/office.
std::string queueUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

// cupsDoRequest frees the request whatever happens, so callers must not touch it again, but they
// own the response and must ippDelete it. Null means that no answer came; an IPP error still
// arrives as a response, and its status is the caller's to check.
ipp_t* doRequest(ipp_t* request, const char* resource) {
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, resource);
  if (!response) SetLastError(RPC_S_SERVER_UNAVAILABLE);
  return response;
}

// Returns FALSE in every case, so that a caller can set the error and leave in one statement.
BOOL failWithStatus(ipp_status_t status) {
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      SetLastError(ERROR_INVALID_PRINTER_NAME);
      break;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      SetLastError(ERROR_ACCESS_DENIED);
      break;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      break;
    default:
      SetLastError(ERROR_GEN_FAILURE);
  }
  return FALSE;
}

// Returns null with the last error set on every failure. The result is not kept here; it is shared
// with later calls only if a PrinterHandle is made from it.
std::shared_ptr<const Printer> fetchPrinter(const std::string& name) {
  // Names that cannot be a queue are refused without a request. The length is in UTF-8 bytes, so
  // 64 letters of two bytes each make 128 and are too long.
  if (name.empty() || name.size() > 127 || name.find_first_of("/#? \t") != std::string::npos) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queueUri(name).c_str());
  addRequesting(request);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(capabilityAttributeCount), nullptr, capabilityAttributes);
  ipp_t* response = doRequest(request, "/");
  if (!response) return nullptr;
  std::shared_ptr<const Printer> out;
  ipp_status_t status = ippGetStatusCode(response);
  // The successful statuses sort up to this one, so an answer that merely ignored some requested
  // attribute still counts as success.
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    failWithStatus(status);
  } else {
    auto groups = printerGroups(response);
    // With no printer group in the answer, a default Printer goes through the same name comparison
    // below.
    auto p = std::make_shared<Printer>(groups.empty() ? Printer{} : printerFromAttributes(groups[0]));
    // CUPS answers for a queue it does not know with the right status, but
    // a name that only differs in letter case reaches the same queue: keep
    // Windows' exact match.
    if (p->name != name) SetLastError(ERROR_INVALID_PRINTER_NAME);
    else out = std::move(p);
  }
  // The attributes belong to the response, so it can go only after the Printer has been built from
  // them.
  ippDelete(response);
  return out;
}

// Prefers snapshots of open handles to a new request. If thread A opened the queue twice and then
// thread B once, A gets its second snapshot, B its own, and a third thread the first that A
// opened.
std::shared_ptr<const Printer> printerNamed(const std::wstring& wname) {
  std::string name = narrow(wname.c_str());
  {
    OpenQueues& q = openQueues();
    std::lock_guard<std::mutex> guard(q.lock);
    auto it = q.byName.find(name);
    if (it != q.byName.end()) {
      // This thread's latest handle, else the oldest one still open.
      const auto& opens = it->second;
      const auto self = std::this_thread::get_id();
      for (auto o = opens.rbegin(); o != opens.rend(); ++o)
        if (o->thread == self) return o->printer;
      // The list has at least one entry, since the destructor removes the name together with its
      // last handle.
      return opens.front().printer;
    }
  }
  // The lock is released by now, so a slow answer from CUPS does not hold up other threads that
  // open or close printers.
  return fetchPrinter(name);
}

// A print server handle is valid but has no printer, so it is refused here like an unknown one.
// The shared pointer returned keeps the snapshot alive even if the handle is closed meanwhile.
std::shared_ptr<const Printer> printerOfHandle(HANDLE printer) {
  auto h = pb::kernel::lookupAs<PrinterHandle>(printer);
  if (!h || !h->printer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return h->printer;
}

// True for a print server handle as well, which lets ClosePrinter accept both kinds.
bool isPrinterHandle(HANDLE handle) { return pb::kernel::lookupAs<PrinterHandle>(handle) != nullptr; }

}  // namespace pb::spool

using namespace pb::spool;

namespace {

// Queues left out: each is told once.
std::mutex leftOutLock;
// Names are never removed, so a queue stays told for the life of the process, even after its entry
// below has been collected.
std::set<std::wstring> toldLeftOut;
// First in, first out; PbNextLeftOutPrinter takes entries from the front.
std::vector<std::pair<std::wstring, DWORD>> leftOutToTell;

// Every enumeration meets the same queues again. insert reports true only for a new name, so later
// calls add nothing, even with a different reason.
void noteLeftOut(const std::wstring& name, DWORD reason) {
  std::lock_guard<std::mutex> guard(leftOutLock);
  if (toldLeftOut.insert(name).second) leftOutToTell.emplace_back(name, reason);
}

}  // namespace

// Hands out one entry per call. The size is in characters and must leave room for the terminator:
// a name of 5 needs at least 6. If the buffer is too small the entry stays at the front, so a call
// with a larger one still gets it.
BOOL PbNextLeftOutPrinter(LPWSTR name, DWORD size, LPDWORD reason) {
  std::lock_guard<std::mutex> guard(leftOutLock);
  if (leftOutToTell.empty() || name == nullptr || size <= leftOutToTell.front().first.size()) return FALSE;
  std::wcscpy(name, leftOutToTell.front().first.c_str());
  if (reason) *reason = leftOutToTell.front().second;
  leftOutToTell.erase(leftOutToTell.begin());
  return TRUE;
}

// A null or empty name opens the print server, any other name a queue. The output handle is
// cleared first, so a caller that ignores a failure holds null and not a stale value.
BOOL OpenPrinterW(LPCWSTR pPrinterName, LPHANDLE phPrinter, const PRINTER_DEFAULTSW* pDefault) {
  if (!phPrinter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phPrinter = nullptr;
  std::shared_ptr<PrinterHandle> handle;
  if (!pPrinterName || !*pPrinterName) {
    // The print server answers when any IPP request gets an answer.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    addRequesting(request);
    const char* wanted = "printer-name";
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, &wanted);
    ipp_t* response = doRequest(request, "/");
    // Only a missing answer is a failure. An error status, for example when no default printer is
    // set, still shows that the server is there.
    if (!response) return FALSE;
    ippDelete(response);
    handle = std::make_shared<PrinterHandle>();
  } else {
    auto printer = fetchPrinter(narrow(pPrinterName));
    if (!printer) return FALSE;
    handle = std::make_shared<PrinterHandle>(std::move(printer));
  }
  HANDLE h = pb::kernel::insert(handle);
  // The table of open queues needs no undoing here, because the handle object takes itself out
  // when it is destroyed.
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *phPrinter = h;
  return TRUE;
}

BOOL ClosePrinter(HANDLE hPrinter) {
  // The type is checked first, so that a handle of another kind, such as an event, is refused and
  // not closed. The two steps are not atomic, so erase can still find the handle gone.
  if (!isPrinterHandle(hPrinter) || !pb::kernel::erase(hPrinter)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace {

// One queue as listQueues read it, already converted to the text and flags that PRINTER_INFO_2W
// holds. The uuid and browsedMark are used only to judge where the queue came from.
struct QueueRecord {
  std::wstring name, driver, port, comment, location;
  DWORD attributes = 0, status = 0, jobs = 0;
  std::string uuid;
  // Set when the attribute is present, whatever its value.
  bool browsedMark = false;
  std::shared_ptr<Printer> printer;  // only when the device modes are wanted
};

// cups-browsed marks the queues it makes with an option of this name.
constexpr const char* browsedMarkAttribute = "cups-browsed-default";

// Each name here has its branch in listQueues, so a new one must be added in both places. The
// queue's own name is missing because listQueues asks for it separately when it does not request
// the capabilities.
const char* const enumAttributes[] = {
    "device-uri",     "printer-info",  "printer-location",      "printer-make-and-model",
    "printer-state",  "printer-type",  "printer-state-reasons", "queued-job-count",
    "printer-uuid",   browsedMarkAttribute,
};

// CUPS names the driver it generates for an IPP Everywhere printer after the
// model alone ("<model> - IPP Everywhere"); the make is only in the PPD it
// wrote, as its Manufacturer beside the ModelName.
constexpr char everywhereSuffix[] = " - IPP Everywhere";

bool isEverywhereDriver(const std::string& makeAndModel) {
  // sizeof counts the terminator too: 18 - 1 = 17 characters. A driver name must be longer than
  // that, so the bare suffix with no model in front does not match.
  const size_t n = sizeof everywhereSuffix - 1;
  return makeAndModel.size() > n && !makeAndModel.compare(makeAndModel.size() - n, n, everywhereSuffix);
}

// Works on the UTF-8 bytes one at a time, so "a+b" becomes "a%2Bb": '+' is 0x2B, whose halves 2
// and 11 pick '2' and 'B'.
std::string resourceEscaped(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not a valid argument for isalnum and would give
  // a negative index into the hex digits.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The quoted value of a PPD main keyword line ("*ModelName: \"...\"").
bool ppdValue(const char* line, const char* keyword, std::string& value) {
  const size_t n = std::strlen(keyword);
  // Callers pass the keyword with its colon, so a longer keyword that begins the same way does not
  // match.
  if (std::strncmp(line, keyword, n) != 0) return false;
  const char* open = std::strchr(line + n, '"');
  const char* close = open ? std::strchr(open + 1, '"') : nullptr;
  // A value whose closing quote is not on this line is refused, and the caller's string stays as
  // it was.
  if (!close) return false;
  value.assign(open + 1, close);
  return true;
}

// "<Manufacturer> <ModelName>" from the queue's PPD; empty when the PPD
// cannot be read or lacks either.
std::wstring ppdMakeAndModel(const std::string& queue) {
  // cupsGetFd needs a descriptor to write to; a file in memory serves without leaving anything on
  // disk.
  const int fd = memfd_create("pressbridge-ppd", MFD_CLOEXEC);
  if (fd < 0) return std::wstring();
  const std::string resource = "/printers/" + resourceEscaped(queue) + ".ppd";
  const bool fetched = cupsGetFd(CUPS_HTTP_DEFAULT, resource.c_str(), fd) == HTTP_STATUS_OK;
  // The download leaves the offset at its end, so reading must start with a rewind. Once fdopen
  // succeeds the stream owns the descriptor and fclose closes it; if any step fails, it is closed
  // by hand below.
  FILE* file = fetched && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
  if (!file) {
    close(fd);
    return std::wstring();
  }
  std::string make, model;
  // A longer line arrives in pieces of up to 511 characters, each matched as if it were a line.
  char line[512];
  // Both come before the first option.
  while ((make.empty() || model.empty()) && std::fgets(line, sizeof line, file) && std::strncmp(line, "*OpenUI", 7)) {
    if (!ppdValue(line, "*Manufacturer:", make)) ppdValue(line, "*ModelName:", model);
  }
  std::fclose(file);
  if (make.empty() || model.empty()) return std::wstring();
  return widen((make + " " + model).c_str());
}

// With withDevModes, also what each record's device mode is built from; a
// call that only asks for the size needs none of it (media-col-database is
// most of the answer).
bool listQueues(std::vector<QueueRecord>& out, bool withDevModes) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  addRequesting(request);
  std::vector<const char*> wanted(std::begin(enumAttributes), std::end(enumAttributes));
  if (withDevModes) wanted.insert(wanted.end(), capabilityAttributes, capabilityAttributes + capabilityAttributeCount);
  else wanted.push_back("printer-name");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(wanted.size()),
                nullptr, wanted.data());
  ipp_t* response = doRequest(request, "/");
  if (!response) return false;
  ipp_status_t status = ippGetStatusCode(response);
  // No queue at all comes back as not-found.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    ippDelete(response);
    return true;
  }
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    // FALSE converts to false here, with the last error already set.
    return failWithStatus(status);
  }
  for (const AttributeGroup& group : printerGroups(response)) {
    QueueRecord r;
    // These defaults stand for a queue whose answer leaves the attribute out: idle, with no type
    // bits.
    int state = IPP_PSTATE_IDLE;
    unsigned type = 0;
    std::vector<std::string> reasons;
    std::string queue, makeAndModel;
    for (ipp_attribute_t* a : group) {
      const char* n = ippGetName(a);
      // Null for integer attributes, which their branches read with ippGetInteger.
      const char* s = ippGetString(a, 0, nullptr);
      if (!std::strcmp(n, "printer-name")) queue = s ? s : "";
      else if (!std::strcmp(n, "printer-make-and-model")) makeAndModel = s ? s : "";
      else if (!std::strcmp(n, "device-uri")) r.port = widen(s);
      else if (!std::strcmp(n, "printer-info")) r.comment = widen(s);
      else if (!std::strcmp(n, "printer-location")) r.location = widen(s);
      else if (!std::strcmp(n, "printer-state")) state = ippGetInteger(a, 0);
      else if (!std::strcmp(n, "printer-type")) type = static_cast<unsigned>(ippGetInteger(a, 0));
      else if (!std::strcmp(n, "queued-job-count")) r.jobs = static_cast<DWORD>(ippGetInteger(a, 0));
      else if (!std::strcmp(n, "printer-state-reasons")) reasons = stringValues(a);
      else if (!std::strcmp(n, "printer-uuid")) r.uuid = s ? s : "";
      else if (!std::strcmp(n, browsedMarkAttribute)) r.browsedMark = true;
    }
    // Done after the loop because attributes may come in any order, and the PPD lookup needs both
    // the queue name and the make and model.
    r.name = widen(queue.c_str());
    r.driver = widen(makeAndModel.c_str());
    if (isEverywhereDriver(makeAndModel)) {
      // Costs one more request per such queue. If it brings nothing, the name that CUPS gave
      // stays.
      std::wstring better = ppdMakeAndModel(queue);
      if (!better.empty()) r.driver = better;
    }
    if (withDevModes) r.printer = std::make_shared<Printer>(printerFromAttributes(group));
    r.status = printerStatus(state, reasons, type);
    r.attributes = printerAttributes(type);
    if (!r.name.empty()) out.push_back(std::move(r));
  }
  ippDelete(response);
  return true;
}

// Counts the terminator, so "RAW" takes four characters. The size calculation and the copying both
// rely on it and must agree.
size_t stringBytes(const std::wstring& s) { return (s.size() + 1) * sizeof(wchar_t); }

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

// Meant to be called twice, first for the size and then with a buffer of that size. The queues are
// listed anew each time, so a queue added in between can make the second call fail too, with the
// larger size. The buffer holds the array of records, then for each queue its device mode followed
// by its strings.
BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf, LPDWORD pcbNeeded,
                   LPDWORD pcReturned) {
  if (!pcbNeeded || !pcReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbNeeded = 0;
  *pcReturned = 0;
  if (Level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (Name && *Name) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // Other kinds of printer do not exist here, so asking only for them succeeds with an empty list
  // and no request.
  if (!(Flags & (PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS))) return TRUE;

  std::vector<QueueRecord> queues;
  // Without a buffer the records have no printer. That is enough, because such a call returns
  // before the fill loop, which dereferences it.
  if (!listQueues(queues, pPrinterEnum && cbBuf > 0)) return FALSE;
  // A queue of one of our own printers would be shared again, and again.
  queues.erase(std::remove_if(queues.begin(), queues.end(),
                              [](const QueueRecord& q) {
                                queueOrigin origin{narrow(q.port.c_str()), q.uuid, q.browsedMark};
                                switch (whyLeftOut(origin)) {
                                  case leftOutReason::printsHere:
                                    noteLeftOut(q.name, PB_LEFT_OUT_PRINTS_HERE);
                                    return true;
                                  case leftOutReason::madeByBrowser:
                                    noteLeftOut(q.name, PB_LEFT_OUT_BROWSED);
                                    return true;
                                  default:
                                    return false;
                                }
                              }),
               queues.end());

  static const std::wstring raw = L"RAW";
  // The fill loop must use up exactly what is added here. The name counts twice because printer
  // name and share name each get their own copy.
  size_t needed = align8(queues.size() * sizeof(PRINTER_INFO_2W));
  for (const auto& q : queues)
    needed += align8(devModeSize) + align8(stringBytes(q.name) * 2 + stringBytes(q.driver) + stringBytes(q.port) +
                                          stringBytes(q.comment) + stringBytes(q.location) + stringBytes(raw));
  // The caller's size is a 32-bit DWORD and would wrap around; it stays 0 in this case.
  if (needed > 0xFFFFFFFFu) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *pcbNeeded = static_cast<DWORD>(needed);
  // An empty list is a success even without a buffer.
  if (queues.empty()) return TRUE;
  if (!pPrinterEnum || cbBuf < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }

  // Fields not set below, such as the server name, must read as null or zero.
  std::memset(pPrinterEnum, 0, needed);
  auto* records = reinterpret_cast<PRINTER_INFO_2W*>(pPrinterEnum);
  BYTE* heap = pPrinterEnum + align8(queues.size() * sizeof(PRINTER_INFO_2W));
  // Copies the string with its terminator at the heap pointer, moves the pointer past it and
  // returns where the copy starts.
  auto put = [&heap](const std::wstring& s) {
    auto* dst = reinterpret_cast<wchar_t*>(heap);
    std::memcpy(dst, s.c_str(), stringBytes(s));
    heap += stringBytes(s);
    return dst;
  };
  for (size_t i = 0; i < queues.size(); ++i) {
    const QueueRecord& q = queues[i];
    PRINTER_INFO_2W& r = records[i];
    r.pDevMode = reinterpret_cast<DEVMODEW*>(heap);
    buildDevMode(*q.printer, nullptr, r.pDevMode);
    heap += align8(devModeSize);
    BYTE* strings = heap;
    r.pPrinterName = put(q.name);
    r.pShareName = put(q.name);
    r.pPortName = put(q.port);
    r.pDriverName = put(q.driver);
    r.pComment = put(q.comment);
    r.pLocation = put(q.location);
    r.pDatatype = put(raw);
    // Strings end at uneven offsets; 52 bytes of them move the heap on by 56, so that the next
    // device mode starts on a multiple of 8 from the start of the buffer.
    heap = strings + align8(heap - strings);
    r.Attributes = q.attributes;
    r.Status = q.status;
    r.cJobs = q.jobs;
    r.Priority = 1;
    r.DefaultPriority = 1;
  }
  *pcReturned = static_cast<DWORD>(queues.size());
  return TRUE;
}

// A handle takes precedence over the device name. The printer is looked up before the mode is
// examined, so even a size query fails with -1 for an unknown printer.
LONG DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPCWSTR pDeviceName, PDEVMODEW pDevModeOutput,
                         const DEVMODEW* pDevModeInput, DWORD fMode) {
  std::shared_ptr<const Printer> printer;
  if (hPrinter) printer = printerOfHandle(hPrinter);
  else if (pDeviceName) printer = printerNamed(pDeviceName);
  else SetLastError(ERROR_INVALID_HANDLE);
  if (!printer) return -1;
  if (fMode == 0) return static_cast<LONG>(devModeSize);
  if (fMode & DM_IN_PROMPT) {
    // No dialogs in a service.
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
  }
  // Without an output buffer there is nowhere to put a result, so input alone changes nothing.
  if (!(fMode & DM_OUT_BUFFER)) return IDOK;
  if (!pDevModeOutput) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const DEVMODEW* in = (fMode & DM_IN_BUFFER) ? pDevModeInput : nullptr;
  // Input and output are often the same buffer.
  std::vector<BYTE> copy;
  if (size_t n = devModeBytes(in)) {
    // buildDevMode gets this copy, so writing the output cannot overwrite settings it has yet to
    // read.
    copy.assign(reinterpret_cast<const BYTE*>(in), reinterpret_cast<const BYTE*>(in) + n);
    in = reinterpret_cast<const DEVMODEW*>(copy.data());
  }
  buildDevMode(*printer, in, pDevModeOutput);
  return IDOK;
}
