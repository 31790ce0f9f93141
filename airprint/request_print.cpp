// Print-Job and Validate-Job: a device's document becomes a stored job, a
// raster document is converted to PDF first, the file moves into the spool
// folder under a name made of the job and the device, and the answer waits
// for the reactor's hand-off.
#include "airprint/request.h"

#include <windows.h>
#include <cstring>
#include <ctime>
#include "airprint/ipp.h"
#include <cups/pwg.h>
#include "airprint/job.h"
#include "airprint/spooler/job_files.h"
#include "airprint/spooler/renderer_process.h"
#include "airprint/spooler/spooler_win32.h"
#include "service/reactor_dispatch.h"
#include "core/log.h"
#include "core/utility.h"
#include "data/device.h"
#include "service/reactor.h"

namespace pressbridge {
namespace airprint {

namespace {

const char* const printFunction = "pressbridge::airprint::request::printJob";

constexpr int statusOK = 0x0000;
constexpr int statusOKSubstituted = 0x0001;
constexpr int statusBadRequest = 0x0400;
constexpr int statusForbidden = 0x0403;
constexpr int statusNotFound = 0x0406;
constexpr int statusRequestEntityTooLarge = 0x0408;
constexpr int statusFormatNotSupported = 0x040A;
constexpr int statusAttributesOrValuesNotSupported = 0x040B;
constexpr int statusDocumentFormatError = 0x0411;
constexpr int statusInternalError = 0x0500;
constexpr int statusNotAcceptingJobs = 0x0506;
constexpr int statusBusy = 0x0507;

// Characters of one cleaned part of a file name.
constexpr size_t maxNamePartLength = 64;

// The job's setters' rule for the fields without a setter of their own.
template <class V>
void setField(model::job& job, V& member, const V& value) {
  if (member == value) return;
  member = value;
  job.modified = true;
}

int compareNames(void* a, void* b, void*) { return std::strcmp(static_cast<char*>(a), static_cast<char*>(b)); }

// "copies" against what the printer supports (1 to copies-supported): the
// value to use, and the attribute when it had to be changed.
struct copiesAsked {
  int value = 1;
  bool given = false;
  ipp_attribute_t* outside = nullptr;
};

copiesAsked checkCopies(ipp_t* ipp, const model::printer& row) {
  copiesAsked asked;
  ipp_attribute_t* a = ippFindAttribute(ipp, "copies", IPP_TAG_INTEGER);
  if (!a) return asked;
  const int most = printer::maxCopies(row);
  const int copies = ippGetInteger(a, 0);
  asked.given = true;
  asked.value = copies < 1 ? 1 : copies > most ? most : copies;
  if (asked.value != copies) asked.outside = a;
  return asked;
}

bool fidelityAsked(ipp_t* ipp) {
  ipp_attribute_t* a = ippFindAttribute(ipp, "ipp-attribute-fidelity", IPP_TAG_ZERO);
  return a && ippGetValueTag(a) == IPP_TAG_BOOLEAN && ippGetBoolean(a, 0);
}

// With fidelity a value the printer cannot use refuses the job; without,
// the nearest one is used and the answer says so.
smart_ptr<response> refusedCopies(request& r, const copiesAsked& asked) {
  if (!asked.outside || !fidelityAsked(r.ipp)) return smart_ptr<response>();
  smart_ptr<response> answer = r.newIPPResponse(statusAttributesOrValuesNotSupported, "Unsupported copies value %d.",
                                                ippGetInteger(asked.outside, 0));
  if (answer) object::copyAttribute(answer->ipp, asked.outside, IPP_TAG_UNSUPPORTED_GROUP, 0);
  return answer;
}

// One Print-Job under way, from the stored job to the answer.
struct printing : ref_counted_object {
  smart_ptr<request> owner;
  smart_ptr<model::printer> row;
  smart_ptr<model::job> job;
  smart_ptr<airprint::job> controller;
  cups_array_t* requested = nullptr;
  ustring extension;
  ustring prefix;
  // "copies" was out of range and another value is used.
  bool copiesSubstituted = false;

  ~printing() override {
    if (requested) cupsArrayDelete(requested);
  }

  // The common failure exit: the answer, and an aborted row when the job
  // exists.
  void fail(int status, const char* message) {
    sendIPP(owner->newIPPResponse(status, "%s", message));
    // No job goes on from a document in the spool folder.
    if (owner->documentMoved && job) DeleteFileW(job->filename.wide.c_str());
    if (job) {
      setField(*job, job->state, int32_t(8));
      job->save();
    }
  }

  void failSaving() {
    PB_LOG(log::error, printFunction, "unable to save job");
    fail(statusInternalError, "unable to save job");
  }

  void spool();
  void finished(int error, int jobState, int jobID);

  // Canceled while it was converted: the job ends canceled and the answer
  // says so; nothing of it is printed.
  void endCanceled() {
    setField(*job, job->state, int32_t(7));
    job->save();
    smart_ptr<response> answer = owner->newIPPResponse(statusOK, nullptr);
    smart_ptr<airprint::job> canceled(new (std::nothrow) airprint::job(job->oid, owner->printer));
    cups_array_t* names = canceled ? cupsArrayNew(compareNames, nullptr) : nullptr;
    if (answer && answer->ipp && names) {
      canceled->setupAttributes();
      for (const char* n : {"job-id", "job-state", "job-state-reasons", "job-uri"})
        cupsArrayAdd(names, const_cast<char*>(n));
      canceled->getAttributes(names, answer->ipp);
    }
    cupsArrayDelete(names);
    sendIPP(answer);
  }
};

// An IPv6 address as a file name may hold it: no scope, "-" for ":".
std::wstring addressForName(std::wstring address) {
  if (address.find(L':') == std::wstring::npos) return address;
  const size_t scope = address.find(L'%');
  if (scope != std::wstring::npos) address.erase(scope);
  for (wchar_t& c : address)
    if (c == L':') c = L'-';
  return address;
}

void printing::spool() {
  request& r = *owner;
  // Spool folder, "/", the unique name, the parts the flags select.
  const int flags = reactor::instance != nullptr ? reactor::instance->filenameGenerationFlags : 0;
  std::wstring base = spooler_impl::instance().spoolFolder().wide + L"/" +
                      spooler_impl::instance().uniqueName(prefix).wide;
  if (flags & 1) base += L"+" + request::cleanFileNamePart(job->user.wide);
  if (flags & 2) base += L"+" + request::cleanFileNamePart(addressForName(fromUTF8(job->deviceAddress)));
  if (flags & 4) {
    std::wstring ethernet = job->deviceID.wide;
    for (wchar_t& c : ethernet)
      if (c == L':') c = L'-';
    base += L"+" + request::cleanFileNamePart(ethernet);
  }
  // A name already taken gets "-1", "-2", ... before the extension; an
  // existing file is never replaced.
  std::wstring name;
  const DWORD error = jobfiles::placeUnderFreeName(
      base, extension.wide,
      [&r](const std::wstring& candidate) {
        return MoveFileW(r.documentPath.wide.c_str(), candidate.c_str()) ? DWORD(0) : GetLastError();
      },
      name);
  const bool moved = error == 0;
  job->setFilename(ustring(name));
  PB_LOG(log::info, printFunction, "setting job filename to '%S'", name.c_str());
  if (!moved) {
    PB_LOG(log::error, printFunction, "unable to rename job file from %s to %s (%d)", r.documentPath.utf8(),
           job->filename.utf8(), static_cast<int>(error));
    fail(statusInternalError, "unable to rename job file");
    return;
  }
  r.documentMoved = true;
  if (!job->save()) return failSaving();

  controller = new (std::nothrow) airprint::job(job->oid, r.printer);
  if (!controller) {
    PB_LOG(log::error, printFunction, "unable to create job controller");
    return fail(statusInternalError, "unable to create job controller");
  }
  requested = cupsArrayNew(compareNames, nullptr);
  if (!requested) {
    PB_LOG(log::error, printFunction, "Unable to create attrs array");
    return fail(statusInternalError, "Unable to alloc array");
  }
  controller->setupAttributes();
  for (const char* n : {"job-id", "job-state", "job-state-reasons", "job-uri"})
    cupsArrayAdd(requested, const_cast<char*>(n));
  setField(*job, job->state, int32_t(3));
  if (!job->save()) return failSaving();

  // The callback's reference keeps the request, the job and the
  // controller until the hand-off is reported.
  smart_ptr<printing> self(this);
  print_callback done = [self](int error, int jobState, int jobID) { self->finished(error, jobState, jobID); };
  if (reactor::instance == nullptr) {
    PB_LOG(log::error, printFunction, "no reactor to hand the job to");
    done(-1, 8, 0);
    return;
  }
  reactor::instance->dispatchJob(row, job, done);
}

void printing::finished(int error, int jobState, int jobID) {
  PB_LOG(log::verbose, "pressbridge::airprint::request::printFinished",
         "print job finished for '%s': error = %d, jobState = %d, jobID = %d", row->name.utf8(), error, jobState,
         jobID);
  smart_ptr<response> answer;
  if (error == 0) {
    answer = owner->newIPPResponse(copiesSubstituted ? statusOKSubstituted : statusOK, nullptr);
    if (answer && answer->ipp) {
      if (copiesSubstituted)
        if (ipp_attribute_t* asked = ippFindAttribute(owner->ipp, "copies", IPP_TAG_INTEGER))
          object::copyAttribute(answer->ipp, asked, IPP_TAG_UNSUPPORTED_GROUP, 0);
      controller->getAttributes(requested, answer->ipp);
    }
  } else if (error == int(WinSpooler::errorPastLimit)) {
    answer = owner->newIPPResponse(statusRequestEntityTooLarge, "Document too large.");
  } else {
    const std::string reason = dispatch::takeFailureReason(job->oid);
    answer = owner->newIPPResponse(statusInternalError, reason.empty() ? "Unable to start printing" : "%s",
                                   reason.c_str());
  }
  // Gone before the answer says the job went on or failed; a desktop that
  // still has to copy it takes it away itself.
  if ((row->action == model::actionPrint || error != 0) && !dispatch::heldByDesktop(job->oid))
    DeleteFileW(job->filename.wide.c_str());
  sendIPP(answer);
  cupsArrayDelete(requested);
  requested = nullptr;
}

// The printer's row, read afresh, or null with an answer sent when it
// cannot be read or does not take jobs.
smart_ptr<model::printer> acceptingRow(request& r, const char* function) {
  smart_ptr<model::printer> row = r.printer ? model::printer::findByOID(r.printer->oid) : smart_ptr<model::printer>();
  if (!row) {
    PB_LOG(log::error, function, "unable to read the printer's row");
    sendIPP(r.newIPPResponse(statusNotFound, "The printer is not available."));
  } else if (!row->enabled) {
    PB_LOG(log::error, function, "printer '%s' is not enabled", row->name.utf8());
    sendIPP(r.newIPPResponse(statusNotAcceptingJobs, "The printer is not accepting jobs."));
    return smart_ptr<model::printer>();
  }
  return row;
}

}  // namespace

std::wstring request::cleanFileNamePart(const std::wstring& part) {
  size_t first = 0, last = part.size();
  auto trimmed = [](wchar_t c) { return c == L'.' || c == L' ' || c == L'\t'; };
  while (first < last && trimmed(part[first])) ++first;
  while (last > first && trimmed(part[last - 1])) --last;
  std::wstring clean;
  for (size_t i = first; i < last && clean.size() < maxNamePartLength; ++i) {
    const wchar_t c = part[i];
    const bool safe = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                      c == L'.' || c == L'_' || c == L'-' || c == L'@';
    clean += safe ? c : L'_';
  }
  return clean;
}

void request::printJob() {
  smart_ptr<printing> work(new (std::nothrow) printing());
  if (!work) {
    sendIPP(newIPPResponse(statusInternalError, "unable to create job object"));
    return;
  }
  work->owner = this;
  // The answer comes later: the connection does not go idle meanwhile.
  if (connection) connection->awaitAnswer();
  object::printAttributes("printJob request", ipp);
  work->row = acceptingRow(*this, printFunction);
  if (!work->row) return;
  if (!formatAccepted()) {
    ipp_attribute_t* given = ippFindAttribute(ipp, "document-format", IPP_TAG_MIMETYPE);
    const char* format = given != nullptr ? ippGetString(given, 0, nullptr) : nullptr;
    return sendIPP(newIPPResponse(statusFormatNotSupported, "Unsupported document-format \"%s\".",
                                  format != nullptr ? format : ""));
  }
  model::printer& row = *work->row;
  const copiesAsked copies = checkCopies(ipp, row);
  if (smart_ptr<response> refused = refusedCopies(*this, copies)) return sendIPP(refused);
  // Nothing to print: no job, nothing spooled.
  if (documentPath.wide.empty()) {
    PB_LOG(log::error, printFunction, "no document in the request");
    sendIPP(newIPPResponse(statusBadRequest, "No file in print request."));
    return;
  }

  work->job = new (std::nothrow) model::job();
  if (!work->job) {
    PB_LOG(log::error, printFunction, "unable to create job object ");
    return work->fail(statusInternalError, "unable to create job object");
  }
  model::job& job = *work->job;
  const std::string hardwareAddress = connection ? connection->hardwareAddressText : std::string();
  const std::string address = connection ? connection->addressText : std::string();
  reactor::authorizeDevice(hardwareAddress, address);
  if (!model::device::findByUUID(hardwareAddress)) {
    PB_LOG(log::error, printFunction, "unable to lookup device object ");
    return work->fail(statusForbidden, "unable to lookup device object");
  }

  job.uuid = createUUID();
  job.modified = true;
  job.setPrinterID(row.uuid);
  job.setDeviceAddress(address);
  job.setDeviceID(ustring(hardwareAddress));
  setField(job, job.timeAtCreation, static_cast<int64_t>(std::time(nullptr)));

  // Media: the printer's paper of the size asked for, or of the standard
  // size nearest to it, or else its default paper.
  model::media_ptr paper;
  model::margins margins;
  pwg_size_t size{};
  int marginsSet = 0;
  if (!pwgInitSize(&size, ipp, &marginsSet)) {
    // Most jobs name no paper: they print on the printer's default one.
    PB_LOG(log::verbose, printFunction, "pwgInitSize failed");
  } else {
    PB_LOG(log::verbose, printFunction, "media width = %d, height = %d", size.width, size.length);
    paper = row.mediaBySize(size.width, size.length);
    if (!paper) {
      PB_LOG(log::error, printFunction, "unable to match media with mediaBySize");
      if (pwg_media_t* standard = pwgMediaForSize(size.width, size.length)) {
        PB_LOG(log::verbose, printFunction, "pwgMedia width = %d, height = %d", standard->width, standard->length);
        paper = row.mediaBySize(standard->width, standard->length);
      }
    }
    if (paper) {
      PB_LOG(log::verbose, printFunction, "found media '%s' of size width = %d, height = %d", paper->name.c_str(),
             paper->width, paper->height);
      if (!marginsSet ||
          !model::media::findMargins(paper, size.left, size.top, size.right, size.bottom, margins))
        margins = model::media::defaultMargins(paper);
    } else {
      PB_LOG(log::error, printFunction, "uh-oh...unable to match media by size");
    }
  }
  if (!paper && !row.media.empty()) {
    paper = row.defaultPaper();
    margins = model::media::defaultMargins(paper);
    PB_LOG(log::verbose, printFunction, "picked random paper of size width = %d, height = %d", paper->width,
           paper->height);
  }
  if (paper) {
    job.setMedia(paper);
    job.setMargins(margins);
  }

  ipp_attribute_t* a;
  if (!user.empty())
    job.setUser(ustring(user));
  else if ((a = ippFindAttribute(ipp, "requesting-user-name", IPP_TAG_NAME)) && ippGetString(a, 0, nullptr))
    job.setUser(ustring(ippGetString(a, 0, nullptr)));
  else
    job.setUser(ustring("Guest"));
  if ((a = ippFindAttribute(ipp, "job-name", IPP_TAG_NAME))) {
    const char* name = ippGetString(a, 0, nullptr);
    if (name && *name) job.setName(ustring(name));
  }
  if ((a = ippFindAttribute(ipp, "print-quality", IPP_TAG_ENUM))) setField(job, job.printQuality, ippGetInteger(a, 0));
  if ((a = ippFindAttribute(ipp, "output-mode", IPP_TAG_KEYWORD))) {
    const char* mode = ippGetString(a, 0, nullptr);
    if (mode && std::strcmp(mode, "monochrome") == 0) setField(job, job.isColor, false);
  }
  // The IPP Everywhere name of the same choice; "auto" leaves the printer's.
  if ((a = ippFindAttribute(ipp, "print-color-mode", IPP_TAG_KEYWORD))) {
    const char* mode = ippGetString(a, 0, nullptr);
    if (mode && (std::strcmp(mode, "monochrome") == 0 || std::strcmp(mode, "process-monochrome") == 0 ||
                 std::strcmp(mode, "bi-level") == 0 || std::strcmp(mode, "process-bi-level") == 0 ||
                 std::strcmp(mode, "auto-monochrome") == 0))
      setField(job, job.isColor, false);
    else if (mode && std::strcmp(mode, "color") == 0)
      setField(job, job.isColor, true);
  }
  if ((a = ippFindAttribute(ipp, "orientation-requested", IPP_TAG_ENUM)))
    setField(job, job.orientation, ippGetInteger(a, 0));
  if ((a = ippFindAttribute(ipp, "sides", IPP_TAG_KEYWORD))) {
    const char* sides = ippGetString(a, 0, nullptr);
    if (sides && std::strcmp(sides, "two-sided-long-edge") == 0) setField(job, job.duplex, int32_t(1));
    if (sides && std::strcmp(sides, "two-sided-short-edge") == 0) setField(job, job.duplex, int32_t(2));
  }
  if (copies.given) {
    setField(job, job.copies, int32_t(copies.value));
    work->copiesSubstituted = copies.outside != nullptr;
  }
  if ((a = ippFindAttribute(ipp, "ipp-attribute-fidelity", IPP_TAG_ZERO)))
    setField(job, job.fitToPage, ippGetBoolean(a, 0) != 0);
  if ((a = ippFindAttribute(ipp, "page-ranges", IPP_TAG_RANGE))) {
    int upper = 0;
    const int lower = ippGetRange(a, 0, &upper);
    if (lower >= 1 && lower <= upper) {
      setField(job, job.firstPage, int32_t(lower));
      setField(job, job.lastPage, int32_t(upper));
    }
  }

  if (!job.save()) return work->failSaving();
  setField(job, job.state, int32_t(3));
  if (!job.save()) return work->failSaving();

  if ((a = ippFindAttribute(ipp, "document-format", IPP_TAG_MIMETYPE))) {
    const char* format = ippGetString(a, 0, nullptr);
    if (format) job.setFormat(ustring(format));
  }
  const jobfiles::kind k = jobfiles::kindOf(job.format);
  work->prefix = ustring(k.prefix);
  work->extension = ustring(k.extension);

  const bool urf = job.format.equalsIgnoringCase(L"image/urf");
  if (!urf && !job.format.equalsIgnoringCase(L"image/pwg-raster")) return work->spool();
  // The conversion runs on its worker; the job goes on from its completion.
  auto converted = [work, urf](conversionResult result) {
    if (result != conversionResult::converted && spooler_impl::instance().takeCanceledAhead(work->job->oid))
      return work->endCanceled();
    if (result == conversionResult::tooLarge) return work->fail(statusRequestEntityTooLarge, "Document too large.");
    if (result != conversionResult::converted)
      return work->fail(statusDocumentFormatError, urf ? "Unable to parse urf" : "Unable to parse pwg-raster");
    work->job->setFormat(ustring("application/pdf"));
    work->spool();
  };
  const bool queued = urf ? URFToPDF(work->job, converted) : PWGToPDF(work->job, converted);
  if (!queued) work->fail(statusBusy, "Too many documents waiting for conversion.");
}

void request::validateJob() {
  smart_ptr<model::printer> row = acceptingRow(*this, "pressbridge::airprint::request::validateJob");
  if (!row) return;
  // A format, when given, names one.
  ipp_attribute_t* format = ippFindAttribute(ipp, "document-format", IPP_TAG_ZERO);
  const char* value = format != nullptr ? ippGetString(format, 0, nullptr) : nullptr;
  if (format != nullptr && (ippGetValueTag(format) != IPP_TAG_MIMETYPE || ippGetCount(format) != 1 ||
                            value == nullptr || *value == 0)) {
    smart_ptr<response> answer = newIPPResponse(statusBadRequest, "Bad document-format value \"%s\".",
                                                value != nullptr ? value : "");
    if (answer) object::copyAttribute(answer->ipp, format, IPP_TAG_UNSUPPORTED_GROUP, 0);
    sendIPP(answer);
    return;
  }
  const copiesAsked copies = checkCopies(ipp, *row);
  if (smart_ptr<response> refused = refusedCopies(*this, copies)) return sendIPP(refused);
  smart_ptr<response> answer = newIPPResponse(copies.outside ? statusOKSubstituted : statusOK, nullptr);
  if (answer && copies.outside) object::copyAttribute(answer->ipp, copies.outside, IPP_TAG_UNSUPPORTED_GROUP, 0);
  sendIPP(answer);
}

// The renderer converts: the service never reads a raster document itself.
// Its output leaves the uploads' margin free and what they have reserved,
// as it was when the conversion starts.
static uint64_t convertedKeepsFree() { return request::minFreeDiskBytes + request::reservedInAll; }

bool request::URFToPDF(smart_ptr<model::job> job, conversion_callback done) {
  return renderer::convertInTurn(rasterFormat::urf, documentPath.utf8(), pageSizeOf(job->media), job->oid,
                                 convertedKeepsFree, std::move(done));
}

bool request::PWGToPDF(smart_ptr<model::job> job, conversion_callback done) {
  return renderer::convertInTurn(rasterFormat::pwg, documentPath.utf8(), pageSizeOf(job->media), job->oid,
                                 convertedKeepsFree, std::move(done));
}

}  // namespace airprint
}  // namespace pressbridge
