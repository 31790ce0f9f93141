// Print objects: one job's document printed on one of the computer's
// printers. WinSpooler opens the printer, builds the device context and
// device mode from the job, starts and names the print job and ends it;
// PDFSpooler draws PDF pages, IMGSpooler an image through the image
// rendering module.
#pragma once
#include <windows.h>
#include <pdfprint.h>
#include <quickpdf.h>
#include <mutex>
#include "core/object.h"
#include "core/runloop.h"
#include "data/job.h"
#include "data/printer.h"

// The image rendering module as the spooler loaded it: one instance for the
// program, used by one image job at a time (lock).
struct ImageLibrary {
  HMODULE module = nullptr;
  int instance = 0;
  bool loadFailed = true;
  QuickPDFCreateLibraryFn createLibrary = nullptr;
  QuickPDFReleaseLibraryFn releaseLibrary = nullptr;
  QuickPDFNewDocumentFn newDocument = nullptr;
  QuickPDFAddImageFromFileFn addImageFromFile = nullptr;
  QuickPDFImageWidthFn imageWidth = nullptr;
  QuickPDFImageHeightFn imageHeight = nullptr;
  QuickPDFSetPageDimensionsFn setPageDimensions = nullptr;
  QuickPDFDrawImageFn drawImage = nullptr;
  QuickPDFPageWidthFn pageWidth = nullptr;
  QuickPDFPageCountFn pageCount = nullptr;
  QuickPDFRenderPageToDCFn renderPageToDC = nullptr;
  std::mutex lock;

  // Loads the module by its full path; loadFailed tells how it went.
  void load(const std::wstring& path);
  void unload();
};

class WinSpooler {
 public:
  // Print threads that run at once; later jobs wait on the run loop.
  static constexpr int maxPrintThreads = 4;

  WinSpooler(pressbridge::smart_ptr<pressbridge::model::printer> printer,
             pressbridge::smart_ptr<pressbridge::model::job> job);
  // Closes the printer, the device context and the device mode.
  virtual ~WinSpooler();
  WinSpooler(const WinSpooler&) = delete;
  WinSpooler& operator=(const WinSpooler&) = delete;

  // Loads the document; on failure it sets the result itself.
  virtual bool setup() = 0;
  // Draws every page, renderCount times.
  virtual bool render() = 0;
  // Runs on the print thread once print is over (success or not).
  virtual void printEnded() {}

  // The whole printing on the calling thread; leaves (0, 5, id) or
  // (error, 8, 0).
  void print();
  // Runs print on a thread of its own (at most maxPrintThreads at once),
  // then completion on the run-loop thread, then deletes the object there.
  // A thread that cannot start completes at once with (GetLastError, 8, 0).
  // Call on the run-loop thread.
  static void printAsync(WinSpooler* object, pressbridge::task completion);

  pressbridge::smart_ptr<pressbridge::model::printer> printer;
  pressbridge::smart_ptr<pressbridge::model::job> job;
  HANDLE printerHandle = nullptr;
  HDC dc = nullptr;
  DEVMODEW* devMode = nullptr;
  int renderCount = 1;
  int error = 0;
  int jobState = 3;
  int platformJobID = 0;
  // An orientation the print found for the job (IPP value), 0 for none;
  // the completion sets it on the job.
  int orientation = 0;

 protected:
  void fail();
};

class PDFSpooler : public WinSpooler {
 public:
  PDFSpooler(pressbridge::smart_ptr<pressbridge::model::printer> printer,
             pressbridge::smart_ptr<pressbridge::model::job> job);
  ~PDFSpooler() override;
  bool setup() override;
  bool render() override;

  PDFHandle document = nullptr;
};

class IMGSpooler : public WinSpooler {
 public:
  IMGSpooler(ImageLibrary* library, pressbridge::smart_ptr<pressbridge::model::printer> printer,
             pressbridge::smart_ptr<pressbridge::model::job> job);
  bool setup() override;
  bool render() override;
  void printEnded() override;

  ImageLibrary* library;

 private:
  std::unique_lock<std::mutex> held;  // from setup to the end of the print
};
