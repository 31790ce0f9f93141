// Printing one job on one of the computer's printers, on a print thread of
// its own; the result goes back to the run loop in the object's fields.
#include "airprint/spooler/WinSpooler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>
#include "core/log.h"
#include "core/thread.h"
#include "core/uri.h"
#include "airprint/spooler/renderer_process.h"
#include "gdi32/dc.h"
#include "winspool/cups_printer.h"

using pressbridge::smart_ptr;

namespace {

// Run-loop thread only: print threads running with their objects, and the
// objects waiting for one.
int running = 0;
// Objects from start() until finished(), so its size matches running. No lock guards this state: a
// print thread hands its object back by posting to the run loop.
std::vector<WinSpooler*> printing;
std::deque<std::pair<WinSpooler*, pressbridge::task>> waiting;

// Declared ahead because the calls form a circle: startNext() calls start(), which calls
// finished() when a thread cannot start, which calls startNext().
void startNext();

// The completion, then whoever waits for a cancel; the object goes.
void complete(WinSpooler* object, pressbridge::task& completion) {
  // The completion runs first, while the object and its result fields still exist.
  if (completion) completion();
  // Read before the delete. State 7 gives 0 and state 8 with error 5 gives 5; a job that printed
  // in spite of the cancel has state 5 and error 0 and gives -1.
  const int code = object->jobState == 7 ? 0 : (object->error != 0 ? object->error : -1);
  // Moved out because the delete below would destroy the list with the object.
  std::vector<std::function<void(int)>> waiters = std::move(object->cancelWaiters);
  delete object;
  for (auto& waiter : waiters)
    if (waiter) waiter(code);
}

// Gives the slot back before the completion runs, so a cancelPrint() called from there no longer
// finds the object. Starting the next job comes last.
void finished(WinSpooler* object, pressbridge::task& completion) {
  --running;
  printing.erase(std::remove(printing.begin(), printing.end(), object), printing.end());
  complete(object, completion);
  startNext();
}

void start(WinSpooler* object, pressbridge::task completion) {
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread());
  // Counted and listed before the thread starts, so that finished() can undo both whether the
  // thread ran or not.
  ++running;
  printing.push_back(object);
  // The body moves what it holds into the closure it posts and keeps nothing.
  bool started = worker->start([object, worker, completion]() mutable {
    object->print();
    // The fields print() wrote are read on the run loop only after this post, so they need no
    // lock. The raw pointer stays valid, as complete() is what deletes the object.
    pressbridge::runloop::instance()->dispatch(
        [object, worker = std::move(worker), completion = std::move(completion)]() mutable {
          finished(object, completion);
        });
  });
  if (!started) {
    object->error = static_cast<int>(GetLastError());
    object->jobState = 8;
    object->platformJobID = 0;
    PB_LOG(pressbridge::log::error, "WinSpooler::printAsync", "unable to start print thread: %d", object->error);
    // This runs within the call to start(): the completion is called and the object deleted before
    // printAsync() returns to its caller.
    finished(object, completion);
  }
}

void startNext() {
  while (running < WinSpooler::maxPrintThreads && !waiting.empty()) {
    auto next = std::move(waiting.front());
    // Taken off the queue before start(), which can come back into this function through
    // finished() and must not meet the same entry again.
    waiting.pop_front();
    start(next.first, std::move(next.second));
  }
}

}  // namespace

void ImageLibrary::load(const std::wstring& path) {
  module = LoadLibraryW(path.c_str());
  // Assumed until the end, so the early return below reports failure as well.
  loadFailed = true;
  if (!module) return;
  auto get = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
  };
  // A single & looks up all the names even after one is missing; && would stop at the first and
  // leave later pointers unset.
  bool all = get(createLibrary, "QuickPDFCreateLibrary") & get(releaseLibrary, "QuickPDFReleaseLibrary") &
             get(newDocument, "QuickPDFNewDocument") & get(addImageFromFile, "QuickPDFAddImageFromFile") &
             get(imageWidth, "QuickPDFImageWidth") & get(imageHeight, "QuickPDFImageHeight") &
             get(setPageDimensions, "QuickPDFSetPageDimensions") & get(drawImage, "QuickPDFDrawImage") &
             get(pageWidth, "QuickPDFPageWidth") & get(pageCount, "QuickPDFPageCount") &
             get(renderPageToDC, "QuickPDFRenderPageToDC");
  if (all) instance = createLibrary();
  loadFailed = !all || instance <= 0;
}

// The instance goes before the module, since releaseLibrary is code inside it. The checks and
// resets also allow a call after a failed load or a second call.
void ImageLibrary::unload() {
  if (instance > 0 && releaseLibrary) releaseLibrary(instance);
  instance = 0;
  if (module) FreeLibrary(module);
  module = nullptr;
  loadFailed = true;
}

WinSpooler::drawer* WinSpooler::drawing = nullptr;
std::string WinSpooler::outputFolder;

WinSpooler::WinSpooler(smart_ptr<pressbridge::model::printer> printer, smart_ptr<pressbridge::model::job> job)
    : printer(std::move(printer)), job(std::move(job)) {}

// Releases whatever print() got as far as opening, so its early returns need no cleanup of their
// own. The document is tested against -1, as 0 is a valid descriptor.
WinSpooler::~WinSpooler() {
  if (document >= 0) ::close(document);
  if (dc) DeleteDC(dc);
  if (printerHandle) ClosePrinter(printerHandle);
  std::free(devMode);
}

// Sets the result alone; calling printEnded() or complete() is left to the caller. print() asks at
// points between its steps, and cancelPrint() uses it for an object that never got a thread.
bool WinSpooler::stopIfCanceled() {
  if (!canceled) return false;
  PB_LOG(pressbridge::log::info, "WinSpooler::print", "job %lld canceled before it was printed",
         static_cast<long long>(job->oid));
  error = 0;
  jobState = 7;
  platformJobID = 0;
  return true;
}

// Call it before anything else can change the last error. If that is 0, error stays 0 with state
// 8, and complete() gives the waiters -1.
void WinSpooler::fail() {
  error = static_cast<int>(GetLastError());
  jobState = 8;
  platformJobID = 0;
}

bool WinSpooler::openDocument() {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO, which the S_ISREG test then turns away.
  document = ::open(job->filename.utf8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (document >= 0 && fstat(document, &st) == 0 && S_ISREG(st.st_mode)) return true;
  if (document >= 0) ::close(document);
  // Back to -1, or the destructor would close the descriptor a second time.
  document = -1;
  return false;
}

bool WinSpooler::renderElsewhere(const char* kind) {
  static const char* const function = "WinSpooler::render";
  std::string folder = outputFolder;
  if (folder.empty()) {
    const std::string path = job->filename.utf8();
    folder = path.substr(0, path.find_last_of('/'));
  }
  // The output has no name: nothing of it stays when the renderer or this
  // print ends, whatever way.
  std::string pattern = folder + "/render-XXXXXX";
  // mkostemp writes the chosen name over the X's in pattern, which is the name unlink needs next.
  const int output = mkostemp(pattern.data(), O_CLOEXEC);
  if (output < 0) {
    PB_LOG(pressbridge::log::error, function, "unable to create the renderer's output in %s", folder.c_str());
    // mkostemp reports through errno, while fail() reads the Windows last error, so one is set
    // here.
    SetLastError(ERROR_CANNOT_MAKE);
    return false;
  }
  unlink(pattern.c_str());
  // The renderer reads its document through its descriptor alone: the
  // folder stays closed to it, the file is opened to its group.
  uid_t uid;
  gid_t gid;
  struct stat st;
  // Lending needs root to change the group. fstat comes last and keeps the old group and mode in
  // st for putting them back after the run.
  const bool lend = geteuid() == 0 && pressbridge::renderer::account(uid, gid) && fstat(document, &st) == 0;
  if (lend && (fchown(document, uid_t(-1), gid) != 0 || fchmod(document, 0640) != 0))
    PB_LOG(pressbridge::log::warning, function, "unable to open the document to the renderer");

  std::string mode;
  const auto* bytes = reinterpret_cast<const unsigned char*>(devMode);
  static const char hex[] = "0123456789abcdef";
  // Two digits a byte, high half first: 0x1f becomes "1f". The renderer's fromHex() reverses this,
  // and draw() refuses any size but devModeSize.
  for (size_t i = 0; i < pb::spool::devModeSize; ++i) mode += hex[bytes[i] >> 4], mode += hex[bytes[i] & 15];
  // A monochrome job on a colour printer: the pages are drawn grey, as a
  // printer that takes the document as it is may not make it so. A
  // monochrome printer makes its own grey.
  const bool grey = (printer->color & pressbridge::model::capabilityOffered) && GetDeviceCaps(dc, BITSPIXEL) <= 8;
  pressbridge::renderer::run_request request;
  request.arguments = {"draw",
                       "--kind", kind,
                       "--devmode", mode,
                       "--landscape", (printer->landscape & pressbridge::model::capabilityOffered) ? "1" : "0",
                       "--color", grey ? "0" : "1",
                       "--count", std::to_string(renderCount),
                       "--first", std::to_string(job->firstPage),
                       "--last", std::to_string(job->lastPage)};
  request.document = document;
  request.third = output;
  request.outputLimit = pressbridge::renderer::outputLimitFor(folder);
  request.jobOID = job->oid;
  // Passed by address, so a cancel that arrives during the run can be noticed there.
  request.canceled = &canceled;
  const pressbridge::renderer::result r = pressbridge::renderer::run(request);
  // Group and mode go back before the result is looked at, so this happens for every outcome. The
  // mask drops the file type bits from st_mode.
  if (lend && (fchown(document, uid_t(-1), st.st_gid) != 0 || fchmod(document, st.st_mode & 07777) != 0)) {}
  bool ok = r.how == pressbridge::renderer::outcome::done;
  if (ok) {
    // This arrives after print() has merged the device mode, so it no longer affects that; the
    // renderer has already turned the page itself.
    orientation = r.orientation;
    ok = pb::gdi::attachDocument(dc, output);
  } else {
    // draw() prints error=setup when the document could not be loaded. print() then reports -1, as
    // it does when setup() fails in this process.
    documentRefused = r.how == pressbridge::renderer::outcome::failed && r.line.find("error=setup") != std::string::npos;
    SetLastError(r.how == pressbridge::renderer::outcome::tooLarge ? errorPastLimit : ERROR_GEN_FAILURE);
  }
  // Closing the output may change the last error, which print() still has to read through fail().
  const DWORD keep = GetLastError();
  ::close(output);
  SetLastError(keep);
  return ok;
}

// Runs setup, opens the printer, builds the device mode, starts the document, renders and ends it.
// Every way out leaves a result in the fields and calls printEnded() once. The handles stay open
// for the destructor.
void WinSpooler::print() {
  static const char* const function = "WinSpooler::print";
  bool started = false;
  auto failed = [&]() {
    // The error is taken before AbortDoc, which could replace it.
    fail();
    // Nothing of an unfinished document is printed.
    if (started && dc) {
      const DWORD keep = GetLastError();
      AbortDoc(dc);
      SetLastError(keep);
    }
    printEnded();
  };
  if (!setup()) {
    PB_LOG(pressbridge::log::error, function, "setup() failed");
    printEnded();
    return;
  }
  if (stopIfCanceled()) return printEnded();
  const std::wstring name = printer->name.wide;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
  // Full access is tried first; an account without it falls back to the default access below, and
  // only a second refusal ends the print.
  if (!OpenPrinterW(name.c_str(), &printerHandle, &defaults)) {
    PB_LOG(pressbridge::log::warning, function, "unable to open %s with admin privileges: %d", printer->name.utf8(),
           static_cast<int>(GetLastError()));
    if (!OpenPrinterW(name.c_str(), &printerHandle, nullptr)) {
      PB_LOG(pressbridge::log::error, function, "Unable to open printer: %s", printer->name.utf8());
      // Null keeps the destructor from closing a handle that was never opened.
      printerHandle = nullptr;
      return failed();
    }
  }
  dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
  if (!dc) {
    PB_LOG(pressbridge::log::error, function, "Unable to create DC");
    return failed();
  }
  // With no output buffer and mode 0 the call returns the bytes the device mode needs.
  LONG size = DocumentPropertiesW(nullptr, printerHandle, name.c_str(), nullptr, nullptr, 0);
  if (size <= 0) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties() failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  devMode = static_cast<DEVMODEW*>(std::malloc(static_cast<size_t>(size)));
  if (!devMode) {
    PB_LOG(pressbridge::log::error, function, "malloc failed: %d bytes", static_cast<int>(size));
    // malloc sets no Windows error, so the result is written here instead of through fail().
    error = 8, jobState = 8, platformJobID = 0;
    printEnded();
    return;
  }
  // Cleared so that a failure which sets no error does not report an older one.
  SetLastError(0);
  if (DocumentPropertiesW(nullptr, printerHandle, name.c_str(), devMode, nullptr, DM_OUT_BUFFER) != IDOK) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  // An image's own orientation, found by setup, decides its page's.
  const int wanted = orientation != 0 ? orientation : job->orientation;
  // In IPP numbering 4 is landscape and 5 reverse landscape, and both print as landscape; anything
  // else, such as 3 or 6, is portrait.
  if (printer->landscape & pressbridge::model::capabilityOffered)
    devMode->dmOrientation = (wanted == 4 || wanted == 5) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  if (printer->duplex & pressbridge::model::capabilityOffered) {
    devMode->dmFields |= DM_DUPLEX;
    devMode->dmDuplex = job->duplex == 1 ? DMDUP_VERTICAL : job->duplex == 2 ? DMDUP_HORIZONTAL : DMDUP_SIMPLEX;
  }
  if (printer->copy & pressbridge::model::capabilityOffered) {
    devMode->dmFields |= DM_COPIES;
    // dmCopies is a short, hence the range: 40000 copies become 32767 and 0 becomes 1. The printer
    // multiplies the pages, so they are rendered once; otherwise renderCount repeats them.
    devMode->dmCopies = static_cast<short>(std::clamp(job->copies, 1, 32767));
    renderCount = 1;
  } else {
    renderCount = job->copies;
  }
  devMode->dmFields |= DM_COLOR;
  devMode->dmColor =
      ((printer->color & pressbridge::model::capabilityOffered) && job->isColor) ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  // Paper id 0 would say "no paper": the printer's own stays.
  const int paper = std::atoi(job->margins.name.c_str());
  if (paper > 0) {
    devMode->dmFields |= DM_PAPERSIZE;
    devMode->dmPaperSize = static_cast<short>(paper);
  }
  // The same buffer goes in and out: the driver merges the job's choices with its own settings and
  // writes back the result.
  LONG merged = DocumentPropertiesW(nullptr, printerHandle, name.c_str(), devMode, devMode, DM_IN_BUFFER | DM_OUT_BUFFER);
  if (merged != IDOK) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties failed: %d", static_cast<int>(merged));
    return failed();
  }
  // Puts the merged mode into effect on the device context; renderElsewhere() later asks this
  // context for its colour depth.
  if (!ResetDCW(dc, devMode)) {
    PB_LOG(pressbridge::log::error, function, "ResetDC failed: %d\n", static_cast<int>(GetLastError()));
    return failed();
  }
  // The last check before the spooler has a print job; a later cancel has to abort or delete one.
  if (stopIfCanceled()) return printEnded();
  DOCINFOW info{};
  info.cbSize = sizeof(DOCINFOW);
  info.lpszDocName = job->name.wide.c_str();
  platformJobID = StartDocW(dc, &info);
  if (platformJobID == 0) {
    PB_LOG(pressbridge::log::error, function, "StartDoc failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  // From here on failed() must also abort the document.
  started = true;

  // The print job shows who sent it and from where; printing goes on without.
  DWORD needed = 0;
  // The first call has no room for the data and is expected to fail; it serves to learn the size.
  if (!GetJobW(printerHandle, DWORD(platformJobID), 2, nullptr, 0, &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<BYTE> buffer(needed);
    if (GetJobW(printerHandle, DWORD(platformJobID), 2, buffer.data(), needed, &needed)) {
      std::wstring user = job->user.wide == L"guest" ? std::wstring(L"Guest") : job->user.wide;
      const std::string tag = "pressbridge://" + pressbridge::uri::escape(pressbridge::toUTF8(user.c_str()).c_str()) +
                              "@" + job->deviceAddress;
      std::wstring wideTag = pressbridge::fromUTF8(tag);
      auto* info2 = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
      // The structure only points at user and wideTag, so both must live until SetJobW returns.
      // The other fields go back as GetJobW read them.
      info2->pUserName = user.data();
      info2->pParameters = wideTag.data();
      if (!SetJobW(printerHandle, DWORD(platformJobID), 2, buffer.data(), 0))
        PB_LOG(pressbridge::log::warning, function, "SetJob(%d) failed: %d...ignoring", platformJobID,
               static_cast<int>(GetLastError()));
    } else {
      PB_LOG(pressbridge::log::warning, function, "GetJob(%d) failed: %d...ignoring", platformJobID,
             static_cast<int>(GetLastError()));
    }
  } else {
    PB_LOG(pressbridge::log::warning, function, "GetJob(%d) failed: %d...ignoring", platformJobID,
           static_cast<int>(GetLastError()));
  }

  // A render that fails after a cancel is no error: it falls through to the canceled branch, which
  // aborts the document and records state 7.
  if (!render() && !canceled) {
    PB_LOG(pressbridge::log::error, function, "render() failed");
    failed();
    // After failed(), which has just set error from the last error; state 8 stays.
    if (documentRefused) error = -1;
    return;
  }
  if (canceled) {
    // The spooler never gets the document.
    AbortDoc(dc);
    stopIfCanceled();
    return printEnded();
  }
  started = false;  // EndDoc ends the document either way
  if (EndDoc(dc) > 0) {
    // A cancel seen from here on can only delete the print job. If SetJobW fails, state 5 stands
    // and the waiters get -1.
    error = 0;
    jobState = 5;
    // Canceled while the document went out: its print job goes.
    if (canceled && SetJobW(printerHandle, DWORD(platformJobID), 0, nullptr, JOB_CONTROL_DELETE))
      stopIfCanceled();
    printEnded();
    return;
  }
  PB_LOG(pressbridge::log::error, function, "EndDoc() failed: %d", static_cast<int>(GetLastError()));
  failed();
}

void WinSpooler::printAsync(WinSpooler* object, pressbridge::task completion) {
  // A free slot is not enough: a completion may call this after finished() has freed a slot but
  // before startNext() fills it, and the new job must not overtake those waiting.
  if (running < maxPrintThreads && waiting.empty()) start(object, std::move(completion));
  else waiting.emplace_back(object, std::move(completion));
}

bool WinSpooler::cancelPrint(int64_t jobOID, std::function<void(int)> done) {
  for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) {
    if (entry->first->job->oid != jobOID) continue;
    WinSpooler* object = entry->first;
    // Moved out first, as erasing the entry destroys its completion.
    pressbridge::task completion = std::move(entry->second);
    waiting.erase(entry);
    object->canceled = true;
    object->stopIfCanceled();
    // Added before complete(), which calls the waiters and deletes the object. complete() is used
    // rather than finished() because a waiting object holds no slot.
    object->cancelWaiters.push_back(std::move(done));
    complete(object, completion);
    return true;
  }
  for (WinSpooler* object : printing) {
    if (object->job->oid != jobOID) continue;
    // Only the flag changes here; the print thread sets the result at its next check. Repeated
    // cancels of one job each add a waiter.
    object->canceled = true;
    object->cancelWaiters.push_back(std::move(done));
    return true;
  }
  return false;
}

PDFSpooler::PDFSpooler(smart_ptr<pressbridge::model::printer> printer, smart_ptr<pressbridge::model::job> job)
    : WinSpooler(std::move(printer), std::move(job)) {}

PDFSpooler::~PDFSpooler() {
  // Runs before the base destructor. The document field of this class is a PDF handle and hides
  // the base's descriptor of the same name, which the base closes itself.
  if (drawing) drawing->release(*this);
}

bool PDFSpooler::setup() {
  if (drawing) return drawing->setup(*this);
  // The file is opened but not parsed, so a damaged PDF first shows up in render(), through
  // documentRefused.
  if (openDocument()) return true;
  PB_LOG(pressbridge::log::error, "PDFSpooler::setup", "pdfLoadFile() failed: %d", 1);
  error = -1, jobState = 8, platformJobID = 0;
  return false;
}

bool PDFSpooler::render() { return drawing ? drawing->render(*this) : renderElsewhere("pdf"); }

IMGSpooler::IMGSpooler(ImageLibrary* library, smart_ptr<pressbridge::model::printer> printer,
                       smart_ptr<pressbridge::model::job> job)
    : WinSpooler(std::move(printer), std::move(job)), library(library) {}

bool IMGSpooler::setup() {
  if (drawing) return drawing->setup(*this);
  if (openDocument()) return true;
  PB_LOG(pressbridge::log::error, "IMGSpooler::setup", "%s", "Unable to load image from file");
  error = -1, jobState = 8, platformJobID = 0;
  return false;
}

// The word must match what the renderer's draw() compares, "image" here and "pdf" for PDFSpooler;
// another ends it with a usage error.
bool IMGSpooler::render() { return drawing ? drawing->render(*this) : renderElsewhere("image"); }

void IMGSpooler::printEnded() {
  // Unlocking a lock that is not owned throws, so the test covers prints that never took it. It
  // has to happen here on the print thread, because a std::mutex must be released by the thread
  // that locked it and the destructor runs on the run loop.
  if (held.owns_lock()) held.unlock();
}
