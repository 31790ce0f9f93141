// Jobs over CUPS: GetJobW (levels 1 and 2), SetJobW (delete, and the
// level-2 user and parameters), and the Create-Job, Send-Document and
// Cancel-Job requests of printer device contexts.
//
// CUPS fixes a job's owner at Create-Job (the service's account) and will
// not change job-originating-user-name later, so the user and parameters a
// caller gives with SetJobW level 2 stay in a record of ours, which GetJobW
// level 2 returns.
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include "winspool/cups_jobs.h"
#include "winspool/cups_printer.h"

namespace pb::spool {

namespace {

// Carries job calls to CUPS as IPP requests and turns the answers into Windows structures, status
// bits and last errors. A read goes through readJob, which fills a JobRecord from the response and
// lays any kept note over it, and then packJob, which writes the record into the caller's buffer.
// SetJobW either cancels the job or stores a note that later reads pick up. The notes are the only
// state kept here between calls, shared by all threads under one mutex. Printing needs createJob
// first, then sendDocument with the id it returned.
void addRequesting(ipp_t* request) {
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
}

// The start shared by requests on an existing job: queue and id together name the job. Callers
// append their own attributes and hand the request on to be sent, which also frees it.
// ippAddString copies its value, so the temporary URI may end with its statement.
ipp_t* jobRequest(ipp_op_t op, const std::string& queue, int jobId) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queueUri(queue).c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  addRequesting(request);
  return request;
}

// A job CUPS does not know is an invalid parameter, as on Windows.
BOOL failJobStatus(ipp_status_t status) {
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return failWithStatus(status);
}

// Matches a keyword whole or followed by a hyphen, because IPP reasons may carry a severity
// suffix: "media-empty" matches "media-empty-error" but not "media-emptyish". A reason shorter
// than the keyword fails the compare, so r[n] is read only when r has at least n characters.
bool hasReason(const std::vector<std::string>& reasons, const char* keyword) {
  const size_t n = std::strlen(keyword);
  for (const std::string& r : reasons)
    if (!r.compare(0, n, keyword) && (r.size() == n || r[n] == '-')) return true;
  return false;
}

// --- the caller's user and parameters of a job ------------------------------

struct JobNote {
  std::wstring user, parameters;
};

struct Notes {
  static constexpr size_t limit = 4096;  // oldest dropped first
  std::mutex lock;
  std::map<std::pair<std::string, int>, JobNote> byJob;
  // The keys of byJob, each once, in the order they were first noted. Both containers must change
  // together under the lock.
  std::deque<std::pair<std::string, int>> order;
};

Notes& notes() {
  static Notes* n = new Notes;  // outlives static destructors
  return *n;
}

void keepNote(const std::string& queue, int jobId, JobNote note) {
  Notes& n = notes();
  std::lock_guard<std::mutex> guard(n.lock);
  auto key = std::make_pair(queue, jobId);
  // Only a new key joins the queue. Noting a job again replaces its text but keeps its age; a
  // second queue entry would make the older one evict the note too early.
  if (n.byJob.emplace(key, JobNote{}).second) n.order.push_back(key);
  n.byJob[key] = std::move(note);
  while (n.order.size() > Notes::limit) {
    n.byJob.erase(n.order.front());
    n.order.pop_front();
  }
}

// Copies the note out while the lock is held, since another thread may evict the entry as soon as
// it is released.
bool findNote(const std::string& queue, int jobId, JobNote& out) {
  Notes& n = notes();
  std::lock_guard<std::mutex> guard(n.lock);
  auto it = n.byJob.find(std::make_pair(queue, jobId));
  if (it == n.byJob.end()) return false;
  out = it->second;
  return true;
}

// --- reading a job ------------------------------------------------------------

struct JobRecord {
  // Stays 0 until CUPS reports an id; readJob then falls back on the id it was asked for.
  DWORD id = 0;
  std::wstring printer, machine, user, document, datatype = L"RAW", parameters, status;
  DWORD statusBits = 0, priority = 1, totalPages = 0, pagesPrinted = 0, size = 0;
  SYSTEMTIME submitted{};
};

const char* const jobAttributes[] = {
    "job-id",        "job-name",          "job-originating-user-name", "job-state", "job-state-reasons",
    "job-printer-state-reasons", "job-priority", "time-at-creation", "job-k-octets", "job-media-sheets-completed",
    "job-impressions", "job-printer-uri",
};

// Gives UTC. A tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become
// 2024 and 1. A time that cannot be converted gives an all-zero result.
SYSTEMTIME systemTime(time_t t) {
  SYSTEMTIME st{};
  tm parts{};
  if (!gmtime_r(&t, &parts)) return st;
  st.wYear = WORD(parts.tm_year + 1900);
  st.wMonth = WORD(parts.tm_mon + 1);
  st.wDayOfWeek = WORD(parts.tm_wday);
  st.wDay = WORD(parts.tm_mday);
  st.wHour = WORD(parts.tm_hour);
  st.wMinute = WORD(parts.tm_min);
  st.wSecond = WORD(parts.tm_sec);
  return st;
}

bool readJob(const std::string& queue, int jobId, JobRecord& r) {
  ipp_t* request = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, queue, jobId);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                int(sizeof jobAttributes / sizeof *jobAttributes), nullptr, jobAttributes);
  ipp_t* response = doRequest(request, "/");
  if (!response) return false;
  ipp_status_t status = ippGetStatusCode(response);
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return failJobStatus(status);
  }
  // A response without a state counts as pending, which sets no status bits.
  int state = IPP_JSTATE_PENDING;
  std::vector<std::string> reasons;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* n = ippGetName(a);
    // Nameless attributes are the separators between groups; strcmp must not see their null name.
    if (!n || ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    const char* s = ippGetString(a, 0, nullptr);
    if (!std::strcmp(n, "job-id")) r.id = DWORD(ippGetInteger(a, 0));
    else if (!std::strcmp(n, "job-name")) r.document = widen(s);
    else if (!std::strcmp(n, "job-originating-user-name")) r.user = widen(s);
    else if (!std::strcmp(n, "job-state")) state = ippGetInteger(a, 0);
    else if (!std::strcmp(n, "job-state-reasons") || !std::strcmp(n, "job-printer-state-reasons")) {
      // Job and printer reasons go into one list, so that jobStatus finds an empty tray whichever
      // side reported it.
      auto values = stringValues(a);
      reasons.insert(reasons.end(), values.begin(), values.end());
    } else if (!std::strcmp(n, "job-priority")) r.priority = DWORD(ippGetInteger(a, 0));
    else if (!std::strcmp(n, "time-at-creation")) r.submitted = systemTime(time_t(ippGetInteger(a, 0)));
    else if (!std::strcmp(n, "job-k-octets")) r.size = DWORD(ippGetInteger(a, 0)) * 1024;
    else if (!std::strcmp(n, "job-media-sheets-completed")) r.pagesPrinted = DWORD(ippGetInteger(a, 0));
    else if (!std::strcmp(n, "job-impressions")) r.totalPages = DWORD(ippGetInteger(a, 0));
  }
  ippDelete(response);
  if (r.id == 0) r.id = DWORD(jobId);
  r.printer = widen(queue.c_str());
  char host[256] = "";
  // One byte less than the buffer, so the zeroed last byte still ends a name that was cut off.
  gethostname(host, sizeof host - 1);
  r.machine = widen(host);
  r.statusBits = jobStatus(state, reasons);
  // The text is the first reason's bare keyword; the status bits may rest on a later one.
  r.status = reasons.empty() ? std::wstring() : widen(reasons.front().c_str());
  JobNote note;
  // A note replaces both fields together. Without one the user is the owner CUPS reports and the
  // parameters are empty.
  if (findNote(queue, jobId, note)) {
    r.user = note.user;
    r.parameters = note.parameters;
  }
  return true;
}

// Counts the terminator, so an empty string still takes one character.
size_t stringBytes(const std::wstring& s) { return (s.size() + 1) * sizeof(wchar_t); }
// Rounds up to a multiple of 8: 20 becomes 24, and 24 stays 24.
constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Writes the record of the level into the caller's buffer, strings after it.
BOOL packJob(const JobRecord& r, DWORD level, LPBYTE out, DWORD size, LPDWORD needed) {
  // The strings start at this aligned offset. The total must count every string that put writes
  // below; one added there and not here would run past the size just checked.
  const size_t head = align8(level == 1 ? sizeof(JOB_INFO_1W) : sizeof(JOB_INFO_2W));
  size_t total = head + stringBytes(r.printer) + stringBytes(r.machine) + stringBytes(r.user) +
                 stringBytes(r.document) + stringBytes(r.datatype) + stringBytes(r.status);
  // The three empty strings are the notify name, print processor and driver name of level 2.
  if (level == 2) total += stringBytes(r.parameters) + stringBytes(L"") * 3;
  *needed = DWORD(total);
  // The size is already stored at this point, so a first call with no buffer fails but tells the
  // caller what to allocate.
  if (!out || size < total) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Fields not assigned below, such as the position in the queue, therefore read as zero.
  std::memset(out, 0, total);
  BYTE* heap = out + head;
  // Copies a string to the next free place, moves past it and returns its address for the
  // structure. The pointers lead into the caller's own buffer, so nothing has to be freed apart
  // from it.
  auto put = [&heap](const std::wstring& s) {
    auto* dst = reinterpret_cast<wchar_t*>(heap);
    std::memcpy(dst, s.c_str(), stringBytes(s));
    heap += stringBytes(s);
    return dst;
  };
  if (level == 1) {
    auto* j = reinterpret_cast<JOB_INFO_1W*>(out);
    j->JobId = r.id;
    j->pPrinterName = put(r.printer);
    j->pMachineName = put(r.machine);
    j->pUserName = put(r.user);
    j->pDocument = put(r.document);
    j->pDatatype = put(r.datatype);
    j->pStatus = put(r.status);
    j->Status = r.statusBits;
    j->Priority = r.priority;
    j->TotalPages = r.totalPages;
    j->PagesPrinted = r.pagesPrinted;
    j->Submitted = r.submitted;
    return TRUE;
  }
  auto* j = reinterpret_cast<JOB_INFO_2W*>(out);
  j->JobId = r.id;
  j->pPrinterName = put(r.printer);
  j->pMachineName = put(r.machine);
  j->pUserName = put(r.user);
  j->pDocument = put(r.document);
  j->pNotifyName = put(L"");
  j->pDatatype = put(r.datatype);
  j->pPrintProcessor = put(L"");
  j->pParameters = put(r.parameters);
  j->pDriverName = put(L"");
  j->pStatus = put(r.status);
  j->pDevMode = nullptr;
  j->pSecurityDescriptor = nullptr;
  j->Status = r.statusBits;
  j->Priority = r.priority;
  j->TotalPages = r.totalPages;
  j->Size = r.size;
  j->Submitted = r.submitted;
  j->PagesPrinted = r.pagesPrinted;
  return TRUE;
}

}  // namespace

// Yields at most one bit. Reasons matter only for a stopped job, where missing paper wins over an
// offline printer and anything else counts as a blocked queue.
DWORD jobStatus(int jobState, const std::vector<std::string>& reasons) {
  switch (jobState) {
    case IPP_JSTATE_PENDING:
      return 0;
    case IPP_JSTATE_HELD:
      return JOB_STATUS_PAUSED;
    case IPP_JSTATE_PROCESSING:
      return JOB_STATUS_PRINTING;
    case IPP_JSTATE_STOPPED:
      if (hasReason(reasons, "media-empty") || hasReason(reasons, "media-needed")) return JOB_STATUS_PAPEROUT;
      if (hasReason(reasons, "offline")) return JOB_STATUS_OFFLINE;
      return JOB_STATUS_BLOCKED_DEVQ;
    case IPP_JSTATE_CANCELED:
      return JOB_STATUS_DELETED;
    case IPP_JSTATE_ABORTED:
      return JOB_STATUS_ERROR;
    case IPP_JSTATE_COMPLETED:
      return JOB_STATUS_PRINTED;
    default:
      return 0;
  }
}

// Without a device mode the ticket asks for one monochrome copy and leaves sides and media to the
// queue. A device mode must be one that buildDevMode made, because the paper is read back from it.
JobTicket ticketOf(const Printer& printer, const std::wstring& documentName, const DEVMODEW* mode) {
  JobTicket t;
  t.name = narrow(documentName.c_str());
  if (t.name.empty()) t.name = "untitled";
  if (!mode) return t;
  if ((mode->dmFields & DM_COPIES) && mode->dmCopies > 1) t.copies = mode->dmCopies;
  // A queue that cannot print on both sides is sent no sides at all, even when the device mode
  // asks for them.
  if (printer.duplex && (mode->dmFields & DM_DUPLEX))
    t.sides = mode->dmDuplex == DMDUP_VERTICAL     ? "two-sided-long-edge"
              : mode->dmDuplex == DMDUP_HORIZONTAL ? "two-sided-short-edge"
                                                   : "one-sided";
  t.color = printer.color && mode->dmColor == DMCOLOR_COLOR;
  t.media = paperOfDevMode(mode).keyword;
  return t;
}

// The job is created without data and waits for sendDocument. Each failure returns 0 with the last
// error set.
int createJob(const std::string& queue, const JobTicket& ticket) {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, queueUri(queue).c_str());
  addRequesting(request);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, ticket.name.c_str());
  if (ticket.copies > 1) ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", ticket.copies);
  if (!ticket.sides.empty()) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, ticket.sides.c_str());
  // Sent for every job, so the queue's own colour default never decides.
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr,
               ticket.color ? "color" : "monochrome");
  if (!ticket.media.empty()) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "media", nullptr, ticket.media.c_str());
  ipp_t* response = doRequest(request, "/");
  if (!response) return 0;
  int id = 0;
  ipp_status_t status = ippGetStatusCode(response);
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
    failWithStatus(status);
  } else if (ipp_attribute_t* a = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
    id = ippGetInteger(a, 0);
  } else {
    // The request succeeded but names no job, so no IPP error exists to translate.
    SetLastError(ERROR_GEN_FAILURE);
  }
  ippDelete(response);
  return id;
}

bool sendDocument(const std::string& queue, int jobId, int fd) {
  // The request reads from the descriptor's current position, which is at the end after writing. A
  // descriptor that cannot seek, such as a pipe, fails here before anything is sent.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  ipp_t* request = jobRequest(IPP_OP_SEND_DOCUMENT, queue, jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  // Tells CUPS that no more documents follow, so the job can be processed.
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  const std::string resource = "/printers/" + queue;
  // The final -1 means no output descriptor: the response is wanted only for its status.
  ipp_t* response = cupsDoIORequest(CUPS_HTTP_DEFAULT, request, resource.c_str(), fd, -1);
  if (!response) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  ipp_status_t status = ippGetStatusCode(response);
  ippDelete(response);
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return failJobStatus(status);
  return true;
}

bool cancelJob(const std::string& queue, int jobId) {
  ipp_t* response = doRequest(jobRequest(IPP_OP_CANCEL_JOB, queue, jobId), "/");
  if (!response) return false;
  // The status is taken before the response that holds it is deleted.
  ipp_status_t status = ippGetStatusCode(response);
  ippDelete(response);
  // A job CUPS has ended is no longer there to delete, as on Windows.
  if (status == IPP_STATUS_ERROR_NOT_POSSIBLE) status = IPP_STATUS_ERROR_NOT_FOUND;
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return failJobStatus(status);
  return true;
}

}  // namespace pb::spool

using namespace pb::spool;

// Every call asks CUPS afresh, including one that only wants the size. The job may change between
// two calls, so the second can still report a too small buffer.
BOOL GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf, LPDWORD pcbNeeded) {
  if (!pcbNeeded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbNeeded = 0;
  auto printer = printerOfHandle(hPrinter);
  if (!printer) return FALSE;
  if (Level != 1 && Level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  // IPP job ids are positive signed integers; 0x80000000 and above would turn negative in the cast
  // to int.
  if (JobId == 0 || JobId > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  JobRecord r;
  if (!readJob(printer->name, int(JobId), r)) return FALSE;
  return packJob(r, Level, pJob, cbBuf, pcbNeeded);
}

BOOL SetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD Command) {
  auto printer = printerOfHandle(hPrinter);
  if (!printer) return FALSE;
  if (JobId == 0 || JobId > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Level 0 carries only a command, and pJob is not looked at. Delete and cancel both become
  // Cancel-Job.
  if (Level == 0) {
    if (Command != JOB_CONTROL_DELETE && Command != JOB_CONTROL_CANCEL) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    return cancelJob(printer->name, int(JobId)) ? TRUE : FALSE;
  }
  if (Level != 2 || Command != 0) {
    // A command sent along with level 2 is unsupported, while level 1 or 3 is an invalid level
    // whatever the command.
    SetLastError(Level == 2 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!pJob) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The job must exist; its owner in CUPS stays as it is.
  JobRecord current;
  if (!readJob(printer->name, int(JobId), current)) return FALSE;
  const auto* info = reinterpret_cast<const JOB_INFO_2W*>(pJob);
  JobNote note;
  // A null user keeps the one just read, which may come from an earlier note. Null parameters
  // instead clear those noted before. The other fields of the structure are ignored.
  note.user = info->pUserName ? info->pUserName : current.user;
  note.parameters = info->pParameters ? info->pParameters : L"";
  keepNote(printer->name, int(JobId), std::move(note));
  return TRUE;
}
