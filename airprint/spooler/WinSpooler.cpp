// Printing one job on one of the computer's printers, on a print thread of
// its own; the result goes back to the run loop in the object's fields.
#include "airprint/spooler/WinSpooler.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>
#include "core/log.h"
#include "core/thread.h"
#include "core/uri.h"

using pressbridge::smart_ptr;

namespace {

// Run-loop thread only: print threads running with their objects, and the
// objects waiting for one.
int running = 0;
std::vector<WinSpooler*> printing;
std::deque<std::pair<WinSpooler*, pressbridge::task>> waiting;

void startNext();

// The completion, then whoever waits for a cancel; the object goes.
void complete(WinSpooler* object, pressbridge::task& completion) {
  if (completion) completion();
  const int code = object->jobState == 7 ? 0 : (object->error != 0 ? object->error : -1);
  std::vector<std::function<void(int)>> waiters = std::move(object->cancelWaiters);
  delete object;
  for (auto& waiter : waiters)
    if (waiter) waiter(code);
}

void finished(WinSpooler* object, pressbridge::task& completion) {
  --running;
  printing.erase(std::remove(printing.begin(), printing.end(), object), printing.end());
  complete(object, completion);
  startNext();
}

void start(WinSpooler* object, pressbridge::task completion) {
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread());
  ++running;
  printing.push_back(object);
  // The body moves what it holds into the closure it posts and keeps nothing.
  bool started = worker->start([object, worker, completion]() mutable {
    object->print();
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
    finished(object, completion);
  }
}

void startNext() {
  while (running < WinSpooler::maxPrintThreads && !waiting.empty()) {
    auto next = std::move(waiting.front());
    waiting.pop_front();
    start(next.first, std::move(next.second));
  }
}

}  // namespace

void ImageLibrary::load(const std::wstring& path) {
  module = LoadLibraryW(path.c_str());
  loadFailed = true;
  if (!module) return;
  auto get = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
  };
  bool all = get(createLibrary, "QuickPDFCreateLibrary") & get(releaseLibrary, "QuickPDFReleaseLibrary") &
             get(newDocument, "QuickPDFNewDocument") & get(addImageFromFile, "QuickPDFAddImageFromFile") &
             get(imageWidth, "QuickPDFImageWidth") & get(imageHeight, "QuickPDFImageHeight") &
             get(setPageDimensions, "QuickPDFSetPageDimensions") & get(drawImage, "QuickPDFDrawImage") &
             get(pageWidth, "QuickPDFPageWidth") & get(pageCount, "QuickPDFPageCount") &
             get(renderPageToDC, "QuickPDFRenderPageToDC");
  if (all) instance = createLibrary();
  loadFailed = !all || instance <= 0;
}

void ImageLibrary::unload() {
  if (instance > 0 && releaseLibrary) releaseLibrary(instance);
  instance = 0;
  if (module) FreeLibrary(module);
  module = nullptr;
  loadFailed = true;
}

WinSpooler::WinSpooler(smart_ptr<pressbridge::model::printer> printer, smart_ptr<pressbridge::model::job> job)
    : printer(std::move(printer)), job(std::move(job)) {}

WinSpooler::~WinSpooler() {
  if (dc) DeleteDC(dc);
  if (printerHandle) ClosePrinter(printerHandle);
  std::free(devMode);
}

bool WinSpooler::stopIfCanceled() {
  if (!canceled) return false;
  PB_LOG(pressbridge::log::info, "WinSpooler::print", "job %lld canceled before it was printed",
         static_cast<long long>(job->oid));
  error = 0;
  jobState = 7;
  platformJobID = 0;
  return true;
}

void WinSpooler::fail() {
  error = static_cast<int>(GetLastError());
  jobState = 8;
  platformJobID = 0;
}

void WinSpooler::print() {
  static const char* const function = "WinSpooler::print";
  bool started = false;
  auto failed = [&]() {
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
  if (!OpenPrinterW(name.c_str(), &printerHandle, &defaults)) {
    PB_LOG(pressbridge::log::warning, function, "unable to open %s with admin privileges: %d", printer->name.utf8(),
           static_cast<int>(GetLastError()));
    if (!OpenPrinterW(name.c_str(), &printerHandle, nullptr)) {
      PB_LOG(pressbridge::log::error, function, "Unable to open printer: %s", printer->name.utf8());
      printerHandle = nullptr;
      return failed();
    }
  }
  dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, nullptr);
  if (!dc) {
    PB_LOG(pressbridge::log::error, function, "Unable to create DC");
    return failed();
  }
  LONG size = DocumentPropertiesW(nullptr, printerHandle, name.c_str(), nullptr, nullptr, 0);
  if (size <= 0) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties() failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  devMode = static_cast<DEVMODEW*>(std::malloc(static_cast<size_t>(size)));
  if (!devMode) {
    PB_LOG(pressbridge::log::error, function, "malloc failed: %d bytes", static_cast<int>(size));
    error = 8, jobState = 8, platformJobID = 0;
    printEnded();
    return;
  }
  SetLastError(0);
  if (DocumentPropertiesW(nullptr, printerHandle, name.c_str(), devMode, nullptr, DM_OUT_BUFFER) != IDOK) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  // An image's own orientation, found by setup, decides its page's.
  const int wanted = orientation != 0 ? orientation : job->orientation;
  if (printer->landscape & pressbridge::model::capabilityOffered)
    devMode->dmOrientation = (wanted == 4 || wanted == 5) ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  if (printer->duplex & pressbridge::model::capabilityOffered) {
    devMode->dmFields |= DM_DUPLEX;
    devMode->dmDuplex = job->duplex == 1 ? DMDUP_VERTICAL : job->duplex == 2 ? DMDUP_HORIZONTAL : DMDUP_SIMPLEX;
  }
  if (printer->copy & pressbridge::model::capabilityOffered) {
    devMode->dmFields |= DM_COPIES;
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
  LONG merged = DocumentPropertiesW(nullptr, printerHandle, name.c_str(), devMode, devMode, DM_IN_BUFFER | DM_OUT_BUFFER);
  if (merged != IDOK) {
    PB_LOG(pressbridge::log::error, function, "DocumentProperties failed: %d", static_cast<int>(merged));
    return failed();
  }
  if (!ResetDCW(dc, devMode)) {
    PB_LOG(pressbridge::log::error, function, "ResetDC failed: %d\n", static_cast<int>(GetLastError()));
    return failed();
  }
  if (stopIfCanceled()) return printEnded();
  DOCINFOW info{};
  info.cbSize = sizeof(DOCINFOW);
  info.lpszDocName = job->name.wide.c_str();
  platformJobID = StartDocW(dc, &info);
  if (platformJobID == 0) {
    PB_LOG(pressbridge::log::error, function, "StartDoc failed: %d", static_cast<int>(GetLastError()));
    return failed();
  }
  started = true;

  // The print job shows who sent it and from where; printing goes on without.
  DWORD needed = 0;
  if (!GetJobW(printerHandle, DWORD(platformJobID), 2, nullptr, 0, &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<BYTE> buffer(needed);
    if (GetJobW(printerHandle, DWORD(platformJobID), 2, buffer.data(), needed, &needed)) {
      std::wstring user = job->user.wide == L"guest" ? std::wstring(L"Guest") : job->user.wide;
      const std::string tag = "pressbridge://" + pressbridge::uri::escape(pressbridge::toUTF8(user.c_str()).c_str()) +
                              "@" + job->deviceAddress;
      std::wstring wideTag = pressbridge::fromUTF8(tag);
      auto* info2 = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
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

  if (!render() && !canceled) {
    PB_LOG(pressbridge::log::error, function, "render() failed");
    return failed();
  }
  if (canceled) {
    // The spooler never gets the document.
    AbortDoc(dc);
    stopIfCanceled();
    return printEnded();
  }
  started = false;  // EndDoc ends the document either way
  if (EndDoc(dc) > 0) {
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
  if (running < maxPrintThreads && waiting.empty()) start(object, std::move(completion));
  else waiting.emplace_back(object, std::move(completion));
}

bool WinSpooler::cancelPrint(int64_t jobOID, std::function<void(int)> done) {
  for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) {
    if (entry->first->job->oid != jobOID) continue;
    WinSpooler* object = entry->first;
    pressbridge::task completion = std::move(entry->second);
    waiting.erase(entry);
    object->canceled = true;
    object->stopIfCanceled();
    object->cancelWaiters.push_back(std::move(done));
    complete(object, completion);
    return true;
  }
  for (WinSpooler* object : printing) {
    if (object->job->oid != jobOID) continue;
    object->canceled = true;
    object->cancelWaiters.push_back(std::move(done));
    return true;
  }
  return false;
}

PDFSpooler::PDFSpooler(smart_ptr<pressbridge::model::printer> printer, smart_ptr<pressbridge::model::job> job)
    : WinSpooler(std::move(printer), std::move(job)) {}

PDFSpooler::~PDFSpooler() { pdfFree(document); }

bool PDFSpooler::setup() {
  int rc = pdfLoadFileW(&document, job->filename.wide.c_str());
  if (rc != 0) {
    PB_LOG(pressbridge::log::error, "PDFSpooler::setup", "pdfLoadFile() failed: %d", rc);
    error = -1, jobState = 8, platformJobID = 0;
    document = nullptr;
    return false;
  }
  pdfPrintSetPrinter(document, printer->name.wide.c_str());
  if (job->firstPage != 0) pdfPrintSetFirstPage(document, job->firstPage);
  if (job->lastPage != 0) pdfPrintSetLastPage(document, job->lastPage);
  return true;
}

bool PDFSpooler::render() {
  for (int i = 0; i < renderCount && !canceled; ++i) {
    int rc = pdfPrintToDC2(document, dc);
    if (rc != 0) {
      PB_LOG(pressbridge::log::error, "PDFSpooler::render", "pdfPrintToDC2() failed: %d", rc);
      return false;
    }
  }
  return true;
}

IMGSpooler::IMGSpooler(ImageLibrary* library, smart_ptr<pressbridge::model::printer> printer,
                       smart_ptr<pressbridge::model::job> job)
    : WinSpooler(std::move(printer), std::move(job)), library(library) {}

bool IMGSpooler::setup() {
  static const char* const function = "IMGSpooler::setup";
  held = std::unique_lock<std::mutex>(library->lock);
  const int id = library->instance;
  const char* problem = nullptr;
  int width = 0, height = 0;
  if (!library->newDocument(id)) problem = "Unable to create new document";
  else if (!library->addImageFromFile(id, job->filename.wide.c_str(), 0)) problem = "Unable to load image from file";
  if (!problem) {
    width = library->imageWidth(id);
    height = library->imageHeight(id);
    imageHeight = height;
    orientation = height > width ? 3 : 4;
    if (!library->setPageDimensions(id, width, height)) problem = "Unable to set page dimensions";
    else if (!library->drawImage(id, 0, height, width, height)) problem = "Unable to draw image";
  }
  if (problem) {
    PB_LOG(pressbridge::log::error, function, "%s", problem);
    error = -1, jobState = 8, platformJobID = 0;
    return false;
  }
  return true;
}

bool IMGSpooler::render() {
  static const char* const function = "IMGSpooler::render";
  const int id = library->instance;
  const double pageWidth = library->pageWidth(id);
  // The whole image on the printable area, as large as it fits: its width
  // fills the printable width unless its height would not fit then. One
  // image pixel is one point of the page (setup).
  double exact = pageWidth > 0 ? GetDeviceCaps(dc, HORZRES) * 72.0 / pageWidth : 1;
  if (imageHeight > 0) exact = std::min(exact, GetDeviceCaps(dc, VERTRES) * 72.0 / imageHeight);
  const int dpi = static_cast<int>(std::max(1.0, exact));
  for (int copy = 0; copy < renderCount; ++copy) {
    for (int page = 1; page <= library->pageCount(id); ++page) {
      if (canceled) return false;
      if (StartPage(dc) <= 0) {
        PB_LOG(pressbridge::log::error, function, "StartPage(1) failed: %d\n", static_cast<int>(GetLastError()));
        return false;
      }
      if (!library->renderPageToDC(id, dpi, page, dc)) {
        PB_LOG(pressbridge::log::error, function, "RenderPageToDC() failed");
        return false;
      }
      if (EndPage(dc) <= 0) {
        PB_LOG(pressbridge::log::error, function, "EndPage() failed\n");
        return false;
      }
    }
  }
  return true;
}

void IMGSpooler::printEnded() {
  if (held.owns_lock()) held.unlock();
}
