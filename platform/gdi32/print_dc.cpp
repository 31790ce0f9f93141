// Documents on a printer device context: StartDocW makes the CUPS job,
// EndDoc sends the job's document (a PDF made elsewhere and attached, or
// the pages drawn by draw_dc.cpp) and AbortDoc cancels the job. A file
// device context writes its drawn PDF to its output instead, without a job.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include "gdi32/dc.h"
#include "winspool/cups_jobs.h"

using namespace pb::spool;
using pb::gdi::Document;

namespace {

// Carries a document from start to end on a device context, one at a time. StartDocW hangs a
// Document on the context; its content is then either drawn into the file pagesDescriptor supplies
// or attached whole by attachDocument, and EndDoc or AbortDoc takes the Document off again. A null
// printer marks the contexts made by createFileDC, and the calls test it to leave out the job.
HDC__* documentDC(HDC hdc) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (dc && !dc->document) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return dc;
}

}  // namespace

Document::~Document() {
  // The pages go first: destroying their cairo surface can still write the rest of the PDF through
  // fd.
  pages.reset();
  if (fd >= 0) ::close(fd);
  if (attached >= 0) ::close(attached);
}

HDC pb::gdi::createFileDC(const DEVMODEW* mode, bool color, int fd) {
  if (!mode || devModeBytes(mode) < devModeSize || fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* dc = new HDC__;
  dc->output = own;
  dc->color = color;
  dc->devMode.assign(reinterpret_cast<const BYTE*>(mode), reinterpret_cast<const BYTE*>(mode) + devModeSize);
  registerDC(dc);
  return dc;
}

void pb::gdi::setOutputAllowance(HDC hdc, uint64_t fixed, uint64_t perPage) {
  // StartPage turns these into a limit for the whole document: with fixed 1000 and perPage 500,
  // the third page raises it to 1000 + 3 * 500 = 2500. Both zero sets no limit.
  if (HDC__* dc = pb::gdi::lookupDC(hdc)) dc->fixedAllowance = fixed, dc->pageAllowance = perPage;
}

bool pb::gdi::attachDocument(HDC hdc, int fd) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return false;
  if (dc->document->pages || dc->document->attached >= 0 || fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  dc->document->attached = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return dc->document->attached >= 0;
}

int pb::gdi::pagesDescriptor(HDC__* dc) {
  Document& doc = *dc->document;
  if (doc.fd >= 0) return doc.fd;
  if (doc.attached >= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The output is duplicated again because the Document closes its descriptor, while the context
  // keeps its own until DeleteDC.
  doc.fd = dc->printer ? memfd_create("pressbridge-document", MFD_CLOEXEC) : fcntl(dc->output, F_DUPFD_CLOEXEC, 0);
  if (doc.fd < 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return doc.fd;
}

int StartDocW(HDC hdc, const DOCINFOW* lpdi) {
  HDC__* dc = pb::gdi::lookupDC(hdc);
  if (!dc) return 0;
  if (!lpdi || lpdi->cbSize < int(sizeof(DOCINFOW)) || dc->document) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Handed to the context only once the job exists, so a failed createJob leaves no document open.
  auto doc = std::make_unique<Document>();
  if (!dc->printer) {
    // A file device context: its one document, no print job.
    doc->jobId = 1;
  } else {
    const std::wstring name = lpdi->lpszDocName ? lpdi->lpszDocName : L"";
    doc->jobId = createJob(dc->printer->name, ticketOf(*dc->printer, name, dc->mode()));
    if (doc->jobId <= 0) return 0;
  }
  dc->document = std::move(doc);
  return dc->document->jobId;
}

int EndDoc(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  // Taken off the context at once, so every return below closes the descriptors and leaves the
  // context free for another StartDocW.
  std::unique_ptr<Document> doc = std::move(dc->document);
  bool written = doc->attached >= 0;
  if (doc->pages) {
    SetLastError(0);
    // finish has to run before the count is read, as it adds a page left open. A document without
    // pages counts as a failure.
    written = doc->pages->finish() && doc->pageCount > 0;
  }
  if (!dc->printer) {
    if (!written && GetLastError() != ERROR_FILE_TOO_LARGE) SetLastError(ERROR_WRITE_FAULT);
    return written ? 1 : 0;
  }
  const int pdf = doc->attached >= 0 ? doc->attached : doc->fd;
  if (!written || !sendDocument(dc->printer->name, doc->jobId, pdf)) {
    // Saved before cancelJob, so that the cancel cannot replace the error the caller sees.
    DWORD error = written ? GetLastError() : ERROR_WRITE_FAULT;
    cancelJob(dc->printer->name, doc->jobId);
    SetLastError(error);
    return 0;
  }
  return 1;
}

int AbortDoc(HDC hdc) {
  HDC__* dc = documentDC(hdc);
  if (!dc) return 0;
  std::unique_ptr<Document> doc = std::move(dc->document);
  if (!dc->printer) return 1;
  return cancelJob(dc->printer->name, doc->jobId) ? 1 : 0;
}
