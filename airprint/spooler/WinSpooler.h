// Print objects: one job's document printed on one of the computer's
// printers. WinSpooler opens the printer, builds the device context and
// device mode from the job, starts and names the print job and ends it;
// PDFSpooler draws PDF pages, IMGSpooler an image through the image
// rendering module. The programs that print have them drawn by the
// renderer (a child program), which runs the same objects' drawing.
#pragma once
#include <windows.h>
#include <pdfprint.h>
#include <quickpdf.h>
#include <atomic>
#include <functional>
#include <string>
#include <mutex>
#include <vector>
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
  // Stops the print of the job (by its oid) before its document reaches the
  // spooler: one waiting for a print thread completes at once as canceled
  // (0, 7, 0); one printing stops at its next step and completes so, or,
  // when its document went out meanwhile, has that print job deleted.
  // `done` runs on the run-loop thread once the print has ended: 0 when it
  // ended canceled, else the error. False (done not called) when no print
  // object has the job. Call on the run-loop thread.
  static bool cancelPrint(int64_t jobOID, std::function<void(int)> done);

  // The print objects' loading and drawing, linked into the renderer alone,
  // which sets it. Without it (the programs that print) setup only opens
  // the document and render runs the renderer, whose PDF EndDoc sends.
  class drawer;
  static drawer* drawing;
  // Where the renderer's output is made (the spool folder).
  static std::string outputFolder;
  // The Windows error of a document past a renderer's limit.
  static constexpr DWORD errorPastLimit = ERROR_NOT_ENOUGH_QUOTA;

  pressbridge::smart_ptr<pressbridge::model::printer> printer;
  pressbridge::smart_ptr<pressbridge::model::job> job;
  HANDLE printerHandle = nullptr;
  HDC dc = nullptr;
  DEVMODEW* devMode = nullptr;
  int renderCount = 1;
  int error = 0;
  int jobState = 3;
  int platformJobID = 0;
  // An orientation setup found for the job (IPP value), 0 for none: it
  // decides the device mode's, and the completion sets it on the job.
  int orientation = 0;
  // Set on the run-loop thread by cancelPrint, read by the print thread.
  std::atomic<bool> canceled{false};
  // The document, opened by setup for the renderer.
  int document = -1;
  // The renderer could not load the document: the print fails as a setup
  // that fails does, with -1.
  bool documentRefused = false;
  // Run-loop thread only: who waits for a canceled print to end.
  std::vector<std::function<void(int)>> cancelWaiters;

 protected:
  void fail();
  // Opens the job's document for the renderer; false when it cannot be.
  bool openDocument();
  // Runs the renderer for `kind` ("pdf" or "image") on the device context's
  // device mode and attaches its PDF to the document; false with the last
  // error set (errorPastLimit past a limit).
  bool renderElsewhere(const char* kind);
  // The print ends as canceled when it was asked to; true then.
  bool stopIfCanceled();
};

class PDFSpooler;
class IMGSpooler;
class WinSpooler::drawer {
 public:
  virtual ~drawer() = default;
  virtual bool setup(PDFSpooler& object) = 0;
  virtual bool render(PDFSpooler& object) = 0;
  virtual void release(PDFSpooler& object) = 0;
  virtual bool setup(IMGSpooler& object) = 0;
  virtual bool render(IMGSpooler& object) = 0;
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

  ImageLibrary* library;  // null where the renderer draws
  int imageHeight = 0;  // pixels, as setup loaded it

  std::unique_lock<std::mutex> held;  // from setup to the end of the print
};
