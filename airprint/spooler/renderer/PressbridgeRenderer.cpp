// The renderer: the one program that decodes a document a peer sent. The
// service starts it in a sandbox under an account of its own; it lowers
// its limits and keeps no descriptors but its own before it reads a byte,
// then converts a raster document to PDF or draws
// a PDF or an image with the print objects' own drawing into a PDF file,
// and prints a one-line result.
#include <windows.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "airprint/spooler/WinSpooler.h"
#include "airprint/spooler/renderer/drawing.h"
#include "airprint/spooler/renderer/image_size.h"
#include "airprint/spooler/renderer/limits.h"
#include "airprint/urf.h"
#include "core/log.h"
#include "gdi32/dc.h"
#include "kernel32/module.h"
#include "kernel32/text.h"
#include "winspool/cups_printer.h"

using namespace pressbridge;
using namespace pressbridge::renderer;

namespace {

const char* const function = "PressbridgeRenderer";

// The one line the starter reads.
[[noreturn]] void finish(int code, int pages, int orientation, const char* error, const char* limit = nullptr) {
  std::printf("pages=%d orientation=%d error=%s%s%s\n", pages, orientation, error, limit ? " limit=" : "",
              limit ? limit : "");
  std::fflush(stdout);
  _exit(code);
}

void outOfMemory() {
  static const char line[] = "pages=0 orientation=0 error=memory limit=memory\n";
  if (::write(resultDescriptor, line, sizeof line - 1) < 0) {}
  _exit(exitTooLarge);
}

// The first process of its PID namespace, it would ignore the signal by
// default and see only failed writes: past its output limit it says so.
void outputLimitReached(int) {
  static const char line[] = "pages=0 orientation=0 error=too-large limit=output\n";
  if (::write(resultDescriptor, line, sizeof line - 1) < 0) {}
  _exit(exitTooLarge);
}

bool setLimit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return setrlimit(resource, &limit) == 0;
}

// Limits first (as root they cannot be raised again later), then the
// account, then no way back to privileges.
bool confine(uid_t uid, gid_t gid, uint64_t outputLimit) {
  close_range(outputDescriptor + 1, ~0u, 0);
  bool ok = setLimit(RLIMIT_CPU, maxCPUSeconds, maxCPUSeconds + 5) &&
            setLimit(RLIMIT_FSIZE, outputLimit, outputLimit) && setLimit(RLIMIT_CORE, 0, 0) &&
            setLimit(RLIMIT_NOFILE, 64, 64);
#if !defined(__SANITIZE_ADDRESS__)
  // The address-sanitizer's shadow memory does not fit any such bound.
  ok = ok && setLimit(RLIMIT_AS, maxAddressSpaceBytes, maxAddressSpaceBytes);
#endif
  if (!ok) return false;
  if (geteuid() == 0) {
    if (uid == 0 || gid == 0) return false;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    if (setuid(0) == 0) return false;
  }
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

std::vector<unsigned char> fromHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

struct options {
  std::string mode, kind, format, devmode;
  bool landscape = false, color = false;
  int count = 1, first = 0, last = 0;
  double width = 0, height = 0;
};

int draw(const options& o) {
  std::vector<unsigned char> bytes = fromHex(o.devmode);
  auto* mode = reinterpret_cast<DEVMODEW*>(bytes.data());
  if (bytes.size() != pb::spool::devModeSize || pb::spool::devModeBytes(mode) != pb::spool::devModeSize)
    finish(exitUsage, 0, 0, "devmode");
  drawHere();
  smart_ptr<model::printer> printer(new model::printer());
  printer->landscape = o.landscape ? model::capabilityOffered : 0;
  smart_ptr<model::job> job(new model::job());
  // The document is read through the descriptor it came on.
  job->filename = ustring(L"/proc/self/fd/0");
  job->firstPage = o.first;
  job->lastPage = o.last;
  struct stat st;
  const uint64_t documentBytes = fstat(documentDescriptor, &st) == 0 ? uint64_t(st.st_size) : 0;

  ImageLibrary library;
  std::unique_ptr<WinSpooler> object;
  uint64_t pictureBytes = 0;
  const bool image = o.kind == "image";
  if (image) {
    const imagesize::dimensions size = imagesize::of(documentDescriptor);
    if (size.width > uint64_t(maxImageSide) || size.height > uint64_t(maxImageSide) ||
        size.width * size.height > maxImagePixels) {
      PB_LOG(log::error, function, "image of %llu x %llu pixels refused", static_cast<unsigned long long>(size.width),
             static_cast<unsigned long long>(size.height));
      finish(exitTooLarge, 0, 0, "too-large", "pixel");
    }
    pictureBytes = size.width * size.height * 4;
    library.load(pb::fromUtf8(pb::programFolder()) + QUICKPDF_MODULE_NAME);
    if (library.loadFailed) {
      PB_LOG(log::error, function, "Unable to load QuickPDF library");
      finish(exitFailed, 0, 0, "module");
    }
    object.reset(new IMGSpooler(&library, printer, job));
  } else if (o.kind == "pdf") {
    object.reset(new PDFSpooler(printer, job));
  } else {
    finish(exitUsage, 0, 0, "kind");
  }
  if (!object->setup()) {
    PB_LOG(log::error, "WinSpooler::print", "setup() failed");
    finish(exitFailed, 0, 0, "setup");
  }
  if (image) {
    // The image's own orientation decides its page's, where the printer turns.
    if (o.landscape) mode->dmOrientation = object->orientation == 4 ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    // One pixel grid for both axes, as the module draws square pixels: the
    // coarser one, which the printer prints on one axis anyway.
    const short dpi = std::min(mode->dmPrintQuality, mode->dmYResolution);
    if (dpi > 0) mode->dmPrintQuality = mode->dmYResolution = dpi;
  }
  HDC dc = pb::gdi::createFileDC(mode, o.color, outputDescriptor);
  if (!dc) finish(exitFailed, 0, 0, "dc");
  pb::gdi::setOutputAllowance(dc, fixedOutputBytes + 2 * documentBytes, outputBytesPerPage + pictureBytes);
  DOCINFOW info{};
  info.cbSize = sizeof(DOCINFOW);
  if (StartDocW(dc, &info) <= 0) finish(exitFailed, 0, 0, "startdoc");
  object->dc = dc;
  object->renderCount = o.count;
  const bool drawn = object->render();
  HDC__* open = pb::gdi::lookupDC(dc);
  const int pages = open && open->document ? open->document->pageCount : 0;
  if (!drawn || EndDoc(dc) <= 0) {
    if (GetLastError() == ERROR_FILE_TOO_LARGE) finish(exitTooLarge, pages, 0, "too-large", "output");
    PB_LOG(log::error, "WinSpooler::print", "render() failed");
    finish(exitFailed, pages, 0, "render");
  }
  const int orientation = image && o.landscape ? object->orientation : 0;
  finish(0, pages, orientation, "0");
}

int convert(const options& o, uint64_t outputLimit) {
  // The document on its standard input, the PDF into descriptor 3: no
  // folder of its own. The converter stops where the output would leave
  // less free than now less the allowance (what the starter knows others
  // were promised), and never below the margin, should the disk fill from
  // elsewhere.
  airprint::rasterLimits limits;
  struct statvfs disk;
  const uint64_t available = fstatvfs(outputDescriptor, &disk) == 0 ? uint64_t(disk.f_bavail) * disk.f_frsize : 0;
  limits.minFreeDiskBytes = std::max(minFreeDiskBytes, available > outputLimit ? available - outputLimit : 0);
  airprint::rasterFormat format;
  if (o.format == "urf") format = airprint::rasterFormat::urf;
  else if (o.format == "pwg") format = airprint::rasterFormat::pwg;
  else finish(exitUsage, 0, 0, "format");
  if (!(o.width > 0 && o.height > 0 && o.width < 1e5 && o.height < 1e5)) finish(exitUsage, 0, 0, "size");
  switch (airprint::rasterToPDF(format, documentDescriptor, outputDescriptor, airprint::pageSize{o.width, o.height},
                                limits)) {
    case airprint::conversionResult::converted:
      finish(0, 0, 0, "0");
    // Pixels, pages, time or disk: the converter has logged which.
    case airprint::conversionResult::tooLarge:
      finish(exitTooLarge, 0, 0, "too-large", "size");
    default:
      finish(exitFailed, 0, 0, "unreadable");
  }
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t outputLimit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "draw" || a == "convert") {
      o.mode = a;
      continue;
    }
    if (!value) finish(exitUsage, 0, 0, "usage");
    ++i;
    if (a == "--uid") uid = uid_t(std::strtoul(value, nullptr, 10));
    else if (a == "--gid") gid = gid_t(std::strtoul(value, nullptr, 10));
    else if (a == "--output-limit") outputLimit = std::strtoull(value, nullptr, 10);
    else if (a == "--kind") o.kind = value;
    else if (a == "--format") o.format = value;
    else if (a == "--devmode") o.devmode = value;
    else if (a == "--landscape") o.landscape = std::atoi(value) != 0;
    else if (a == "--color") o.color = std::atoi(value) != 0;
    else if (a == "--count") o.count = std::atoi(value);
    else if (a == "--first") o.first = std::atoi(value);
    else if (a == "--last") o.last = std::atoi(value);
    else if (a == "--width") o.width = std::atof(value);
    else if (a == "--height") o.height = std::atof(value);
    else finish(exitUsage, 0, 0, "usage");
  }
  if (outputLimit == 0 || outputLimit > maxOutputBytes) outputLimit = maxOutputBytes;
  if (!confine(uid, gid, outputLimit)) {
    std::fprintf(stderr, "%s: unable to take the renderer's account and limits: %s\n", function,
                 std::strerror(errno));
    finish(exitStart, 0, 0, "confine");
  }
  std::set_new_handler(outOfMemory);
  signal(SIGXFSZ, outputLimitReached);
  if (o.mode == "draw") return draw(o);
  if (o.mode == "convert") return convert(o, outputLimit);
  finish(exitUsage, 0, 0, "usage");
}
