// URF and PWG raster to PDF. The decoders check every size against the
// bounds before they decode a page and stream its lines into one PDF
// writer, which codes each row against the one above and keeps to the
// free-disk margin; the queue keeps one conversion running at a time.
#include "airprint/urf.h"
// Before libcups: it names the HTTP statuses as the HTTP parser does.
#include "airprint/request.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>
#include <zlib.h>
#include <cups/raster.h>
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"

namespace pressbridge {
namespace airprint {

namespace {

const char* const urfFunction = "pressbridge::airprint::request::URFToPDF";
const char* const pwgFunction = "pressbridge::airprint::request::PWGToPDF";

// Where a page's image goes, in points from the page's lower left corner.
struct imagePlace {
  double x, y, width, height;
};

// The image over the whole page, as long as its own shape (each axis by
// its own resolution) is the page's within 1%; otherwise as large as fits,
// centred, so that it keeps its shape. Without a resolution it is
// stretched over the page.
imagePlace placeImage(pageSize page, uint32_t width, uint32_t height, uint32_t xResolution, uint32_t yResolution) {
  const imagePlace whole{0, 0, page.width, page.height};
  if (xResolution == 0 || yResolution == 0 || !(page.width > 0 && page.height > 0)) return whole;
  const double w = double(width) / xResolution, h = double(height) / yResolution;
  const double shape = (w / h) / (page.width / page.height);
  if (shape > 0.99 && shape < 1.01) return whole;
  const double scale = std::min(page.width / w, page.height / h);
  return {(page.width - w * scale) / 2, (page.height - h * scale) / 2, w * scale, h * scale};
}

// The PDF written straight to a file, page by page: each page's image is
// deflated line by line as it is decoded, so nothing of a page stays in
// memory once its last line is written. The file replaces the document only
// when every page made it.
class pdfWriter {
 public:
  pdfWriter(const char* function, const rasterFiles& files, uint64_t minFreeDiskBytes)
      : function(function), target(files.path), minFreeDiskBytes(minFreeDiskBytes) {
    int fd = -1;
    if (files.output >= 0) {
      // Straight into the descriptor given: nothing is named or renamed.
      fd = fcntl(files.output, F_DUPFD_CLOEXEC, 0);
    } else {
      std::string pattern = files.path + ".pdf-XXXXXX";
      fd = mkostemp(pattern.data(), O_CLOEXEC);
      if (fd >= 0) temporary = pattern;
    }
    if (fd < 0) return;
    file = fdopen(fd, "wb");
    if (!file) {
      ::close(fd);
      return;
    }
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    std::fputs("%PDF-1.3\n%\xE2\xE3\xCF\xD3\n", file);
    begin(1);
    std::fputs("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n", file);
  }
  ~pdfWriter() {
    if (inPage) deflateEnd(&z);
    if (file) std::fclose(file);
    if (!temporary.empty()) ::unlink(temporary.c_str());
  }
  bool valid() const { return file != nullptr; }
  // The output stopped at the free-disk margin.
  bool diskFull = false;

  // Starts a page of 8-bit samples, gray or RGB, drawn into `place` (the
  // whole page unless the raster's shape differs from it), turned half a
  // turn about the page's centre when `turned`; its lines follow with
  // addLine and addRepeats.
  bool beginPage(pageSize size, const imagePlace& place, bool turned, uint32_t width, uint32_t height,
                 int bytesPerPixel) {
    const int page = 3 + 4 * pages;  // page, contents, image, image length
    begin(page);
    std::fprintf(file,
                 "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 %s %s ] /Contents %d 0 R\n"
                 "/Resources << /ProcSet [ /PDF /ImageB /ImageC ] /XObject << /X1 %d 0 R >> >> >>\nendobj\n",
                 real(size.width).c_str(), real(size.height).c_str(), page + 1, page + 2);
    // A back side turned for the printer: the same image under a matrix
    // that maps it onto the page mirrored through the centre.
    const std::string matrix =
        turned ? real(-place.width) + " 0 0 " + real(-place.height) + " " + real(size.width - place.x) + " " +
                     real(size.height - place.y)
               : real(place.width) + " 0 0 " + real(place.height) + " " + real(place.x) + " " + real(place.y);
    const std::string contents = "q\n" + matrix + " cm\n/X1 Do\nQ\n";
    begin(page + 1);
    std::fprintf(file, "<< /Length %zu >>\nstream\n%sendstream\nendobj\n", contents.size(), contents.c_str());
    begin(page + 2);
    // Each row carries its PNG filter type: "Up" makes a line equal to the
    // one above a row of zeros, which deflate codes in a few bytes however
    // wide the line (its window of 32 KB would never reach a wide line).
    std::fprintf(file,
                 "<< /Type /XObject /Subtype /Image /ColorSpace /%s /Width %u /Height %u /BitsPerComponent 8\n"
                 "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors %d /BitsPerComponent 8 /Columns %u >>\n"
                 "/Length %d 0 R >>\nstream\n",
                 bytesPerPixel == 1 ? "DeviceGray" : "DeviceRGB", width, height, bytesPerPixel, width, page + 3);
    const size_t lineBytes = size_t(width) * size_t(bytesPerPixel);
    if (lineBytes > aboveCapacity) {
      above.reset(new (std::nothrow) unsigned char[lineBytes]);
      if (!above) {
        aboveCapacity = 0;
        PB_LOG(log::error, function, "unable to allocate %zu bytes", lineBytes);
        return false;
      }
      aboveCapacity = lineBytes;
    }
    // The row above the first is taken as zeros.
    std::memset(above.get(), 0, lineBytes);
    std::memset(&z, 0, sizeof z);
    // Runs only, no search further back: a 600 dpi page is a hundred
    // megabytes of samples, and after the rows' filters runs are what is
    // left to find (white, and whole lines as the line above); it is the
    // fastest strategy and on pages of text and photos also the smallest.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
      PB_LOG(log::error, function, "unable to start compressing page %d", pages);
      return false;
    }
    inPage = true;
    streamStart = std::ftell(file);
    return true;
  }

  // A new line: filtered "None" or "Up", whichever breaks into fewer runs
  // of equal bytes (what the run-length deflate below codes cheaply), then
  // kept as the line above.
  bool addLine(const unsigned char* line, size_t bytes) {
    // Written so that the compiler can count many bytes at a time.
    uint32_t noneBreaks = line[0] != 0, upBreaks = line[0] != above[0];
    for (size_t i = 1; i < bytes; ++i) {
      noneBreaks += line[i] != line[i - 1];
      upBreaks += uint8_t(line[i] - above[i]) != uint8_t(line[i - 1] - above[i - 1]);
    }
    if (upBreaks == 0) return addRepeats(1, bytes);  // the line above again
    bool ok;
    if (upBreaks < noneBreaks) {
      unsigned char* __restrict residual = above.get();
      const unsigned char* __restrict now = line;
      for (size_t i = 0; i < bytes; ++i) residual[i] = uint8_t(now[i] - residual[i]);
      ok = row(filterUp, above.get(), bytes);
    } else {
      ok = row(filterNone, line, bytes);
    }
    std::memcpy(above.get(), line, bytes);
    return ok;
  }

  // `count` more copies of the last line: rows of zeros under "Up".
  bool addRepeats(uint32_t count, size_t bytes) {
    for (uint32_t i = 0; i < count && !failed; ++i) {
      if (!compress(&filterUp, 1, Z_NO_FLUSH)) return false;
      for (size_t left = bytes; left > 0;) {
        const size_t n = left < sizeof zeros ? left : sizeof zeros;
        if (!compress(zeros, n, Z_NO_FLUSH)) return false;
        left -= n;
      }
    }
    return !failed;
  }

  bool endPage() {
    if (!compress(nullptr, 0, Z_FINISH)) return false;
    deflateEnd(&z);
    inPage = false;
    const long length = std::ftell(file) - streamStart;
    std::fputs("\nendstream\nendobj\n", file);
    begin(3 + 4 * pages + 3);
    std::fprintf(file, "%ld\nendobj\n", length);
    ++pages;
    return !std::ferror(file);
  }

  bool save() {
    begin(2);
    std::fputs("<< /Type /Pages /Kids [", file);
    for (int i = 0; i < pages; ++i) std::fprintf(file, " %d 0 R", 3 + 4 * i);
    std::fprintf(file, " ] /Count %d >>\nendobj\n", pages);
    const long xref = std::ftell(file);
    std::fprintf(file, "xref\n0 %zu\n0000000000 65535 f \n", offsets.size());
    for (size_t i = 1; i < offsets.size(); ++i) std::fprintf(file, "%010ld 00000 n \n", offsets[i]);
    std::fprintf(file, "trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", offsets.size(), xref);
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!flushed || !closed || (!temporary.empty() && std::rename(temporary.c_str(), target.c_str()) != 0)) {
      writeFailed();
      return false;
    }
    temporary.clear();
    return true;
  }

  int pages = 0;

 private:
  void begin(int object) {
    if (offsets.size() <= size_t(object)) offsets.resize(size_t(object) + 1, 0);
    offsets[size_t(object)] = std::ftell(file);
    std::fprintf(file, "%d 0 obj\n", object);
  }

  // A length in points as PDF writes it: no exponent, no trailing zeros.
  static std::string real(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string s(text);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  }

  bool row(const unsigned char& filter, const unsigned char* data, size_t bytes) {
    return compress(&filter, 1, Z_NO_FLUSH) && compress(data, bytes, Z_NO_FLUSH);
  }

  bool compress(const unsigned char* data, size_t bytes, int flush) {
    if (failed) return false;
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(bytes);
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      const int status = deflate(&z, flush);
      if (status == Z_STREAM_ERROR) return fail();
      const size_t made = sizeof out - z.avail_out;
      if (made && !reserve(made)) return fail();
      if (made && std::fwrite(out, 1, made, file) != made) {
        writeFailed();
        return fail();
      }
      if (flush == Z_FINISH && status == Z_STREAM_END) return true;
    } while (z.avail_out == 0 || flush == Z_FINISH);
    return true;
  }

  // A full disk (or the output limit of the process) counts as the disk
  // margin reached, not as a damaged document.
  void writeFailed() {
    const int error = errno;
    PB_LOG(log::error, function, "unable to write the PDF '%s': %s", target.c_str(), std::strerror(error));
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) diskFull = true;
  }

  bool fail() {
    failed = true;
    return false;
  }

  // Disk for `bytes` more of output, looked at in steps as for uploads: the
  // PDF may not leave less free than the margin.
  bool reserve(size_t bytes) {
    if (reserved < bytes) {
      const uint64_t step = std::max<uint64_t>(diskCheckInterval, bytes - reserved);
      struct statvfs disk;
      const bool known = file && fstatvfs(fileno(file), &disk) == 0;
      if (known && uint64_t(disk.f_bavail) * disk.f_frsize < minFreeDiskBytes + step) {
        PB_LOG(log::error, function, "PDF refused after %llu bytes: the disk is nearly full",
               static_cast<unsigned long long>(written));
        diskFull = true;
        return false;
      }
      reserved += step;
    }
    reserved -= bytes;
    written += bytes;
    return true;
  }

  static constexpr unsigned char filterNone = 0, filterUp = 2;
  static constexpr uint64_t diskCheckInterval = 1024 * 1024;
  static const unsigned char zeros[16 * 1024];

  const char* function;
  std::string target, temporary;
  std::FILE* file = nullptr;
  std::vector<long> offsets{0, 0, 0};
  z_stream z{};
  bool inPage = false;
  bool failed = false;
  long streamStart = 0;
  uint64_t minFreeDiskBytes;
  uint64_t reserved = 0, written = 0;
  std::unique_ptr<unsigned char[]> above;  // the line above, or its "Up" row
  size_t aboveCapacity = 0;
  unsigned char out[64 * 1024];
};

const unsigned char pdfWriter::zeros[16 * 1024] = {};

// What the bounds allow of one more page, and of the time; refusals are
// logged.
class pageBudget {
 public:
  pageBudget(const char* function, const char* kind, const rasterLimits& limits)
      : function(function), kind(kind), limits(limits), deadline(std::chrono::steady_clock::now() + limits.maxTime) {}

  // Whether a page of this size may be decoded next.
  conversionResult admit(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) {
      PB_LOG(log::error, function, "%s page %d of %u x %u pixels refused", kind, pages, width, height);
      return conversionResult::unreadable;
    }
    if (pages >= limits.maxPages) {
      PB_LOG(log::error, function, "%s document has more than %d pages", kind, limits.maxPages);
      return conversionResult::tooLarge;
    }
    const uint64_t pixels = uint64_t(width) * height;
    if (width > limits.maxSide || height > limits.maxSide || pixels > limits.maxPagePixels) {
      PB_LOG(log::error, function, "%s page %d of %u x %u pixels refused", kind, pages, width, height);
      return conversionResult::tooLarge;
    }
    if (total + pixels > limits.maxDocumentPixels) {
      PB_LOG(log::error, function, "%s document of more than %llu pixels refused", kind,
             static_cast<unsigned long long>(limits.maxDocumentPixels));
      return conversionResult::tooLarge;
    }
    total += pixels;
    ++pages;
    return conversionResult::converted;
  }

  // False, logged once, when the conversion has taken too long.
  bool inTime() {
    if (!late && std::chrono::steady_clock::now() < deadline) return true;
    if (late) return false;
    late = true;
    PB_LOG(log::error, function, "%s document takes longer than %lld s to convert", kind,
           static_cast<long long>(limits.maxTime.count()));
    return false;
  }

  int pages = 0;
  bool late = false;

 private:
  const char* function;
  const char* kind;
  const rasterLimits& limits;
  std::chrono::steady_clock::time_point deadline;
  uint64_t total = 0;
};

// Buffered reads of the URF file.
class byteReader {
 public:
  explicit byteReader(const rasterFiles& files) : file(nullptr) {
    if (files.input < 0) {
      file = std::fopen(files.path.c_str(), "rb");
    } else {
      const int fd = fcntl(files.input, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0 && !(file = fdopen(fd, "rb"))) ::close(fd);
    }
  }
  ~byteReader() { close(); }
  bool isOpen() const { return file != nullptr; }
  void close() {
    if (file) std::fclose(file);
    file = nullptr;
  }

  // True when no byte is left (an error counts as the end).
  bool atEnd() { return at == filled && !fill(); }

  bool read(void* to, size_t count) {
    auto* out = static_cast<unsigned char*>(to);
    while (count > 0) {
      if (at == filled && !fill()) return false;
      const size_t n = count < filled - at ? count : filled - at;
      std::memcpy(out, buffer + at, n);
      at += n, out += n, count -= n;
    }
    return true;
  }

  bool byte(unsigned char& value) {
    if (at == filled && !fill()) return false;
    value = buffer[at++];
    return true;
  }

 private:
  bool fill() {
    if (!file) return false;
    at = 0;
    filled = std::fread(buffer, 1, sizeof buffer, file);
    return filled > 0;
  }

  std::FILE* file;
  unsigned char buffer[256 * 1024];
  size_t at = 0;
  size_t filled = 0;
};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

enum class decoded { ok, endOfFile, overrun, failed };

// The duplex field of a URF page header: 1 one-sided, 2 short edge, 3 long edge.
constexpr unsigned char urfLongEdge = 3;

// Where a decoder logs from, and the format's name in its lines.
struct rasterSource {
  const char* function;
  const char* label;
};
const rasterSource urfSource{urfFunction, "URF"};
const rasterSource pwgSource{pwgFunction, "PWG raster"};

// One line (width pixels) into `line`; URF and PWG raster code lines alike.
decoded decodeRasterLine(const rasterSource& from, byteReader& in, unsigned char* line, uint32_t width,
                         int bytesPerPixel) {
  for (uint32_t x = 0; x < width;) {
    unsigned char code;
    if (!in.byte(code)) return decoded::endOfFile;
    unsigned char* at = line + size_t(x) * size_t(bytesPerPixel);
    if (code == 0x80) {
      std::memset(at, 0xFF, size_t(width - x) * size_t(bytesPerPixel));
      break;
    }
    const uint32_t count = code < 0x80 ? uint32_t(code) + 1 : 257 - uint32_t(code);
    if (count > width - x) {
      PB_LOG(log::error, from.function, "%s run of %u pixels past the end of its line (pixel %u of %u)", from.label,
             count, x, width);
      return decoded::overrun;
    }
    if (code < 0x80) {
      if (!in.read(at, size_t(bytesPerPixel))) return decoded::endOfFile;
      if (bytesPerPixel == 1) {
        std::memset(at + 1, at[0], count - 1);
      } else {
        for (uint32_t i = 1; i < count; ++i) std::memcpy(at + size_t(i) * 3, at, 3);
      }
    } else if (!in.read(at, size_t(count) * size_t(bytesPerPixel))) {
      return decoded::endOfFile;
    }
    x += count;
  }
  return decoded::ok;
}

// The lines of one page, each written as often as it repeats.
decoded decodeRasterPage(const rasterSource& from, byteReader& in, pdfWriter& pdf, pageBudget& budget,
                         unsigned char* line, uint32_t width, uint32_t height, int bytesPerPixel) {
  const size_t lineBytes = size_t(width) * size_t(bytesPerPixel);
  for (uint32_t y = 0; y < height;) {
    unsigned char repeat;
    if (!in.byte(repeat)) return decoded::endOfFile;
    const uint32_t lines = uint32_t(repeat) + 1;
    if (lines > height - y) {
      PB_LOG(log::error, from.function, "%s line repeated past the page's last line (line %u of %u)", from.label, y,
             height);
      return decoded::overrun;
    }
    const decoded got = decodeRasterLine(from, in, line, width, bytesPerPixel);
    if (got != decoded::ok) return got;
    if (!pdf.addLine(line, lineBytes) || !pdf.addRepeats(lines - 1, lineBytes)) return decoded::failed;
    if (!budget.inTime()) return decoded::failed;
    y += lines;
  }
  return decoded::ok;
}

// A line buffer of the page's width, or null, logged.
std::unique_ptr<unsigned char[]> allocateLine(const char* function, size_t bytes) {
  std::unique_ptr<unsigned char[]> line(new (std::nothrow) unsigned char[bytes]);
  if (!line) PB_LOG(log::error, function, "unable to allocate %zu bytes", bytes);
  return line;
}

// One page of `width` x `height`: a line buffer of its width (kept for the
// next page when it is wide enough), its lines into the PDF.
conversionResult convertPage(const rasterSource& from, byteReader& in, pdfWriter& pdf, pageBudget& budget,
                             std::unique_ptr<unsigned char[]>& line, size_t& lineCapacity, pageSize size,
                             const imagePlace& place, bool turned, uint32_t width, uint32_t height,
                             int bytesPerPixel) {
  const size_t lineBytes = size_t(width) * size_t(bytesPerPixel);
  if (lineBytes > lineCapacity) {
    if (!(line = allocateLine(from.function, lineBytes))) return conversionResult::unreadable;
    lineCapacity = lineBytes;
  }
  if (!pdf.beginPage(size, place, turned, width, height, bytesPerPixel)) return conversionResult::unreadable;
  switch (decodeRasterPage(from, in, pdf, budget, line.get(), width, height, bytesPerPixel)) {
    case decoded::ok:
      break;
    case decoded::endOfFile:
      PB_LOG(log::error, from.function, "unexpected EOF while reading %s document", from.label);
      return conversionResult::unreadable;
    case decoded::overrun:
      return conversionResult::unreadable;
    case decoded::failed:
      return budget.late || pdf.diskFull ? conversionResult::tooLarge : conversionResult::unreadable;
  }
  if (pdf.endPage()) return conversionResult::converted;
  return pdf.diskFull ? conversionResult::tooLarge : conversionResult::unreadable;
}

// After the last page: a document without one is refused, else it is saved.
conversionResult finishDocument(const rasterSource& from, byteReader& in, pdfWriter& pdf) {
  if (pdf.pages == 0) {
    PB_LOG(log::error, from.function, "%s document without a page", from.label);
    return conversionResult::unreadable;
  }
  in.close();
  if (pdf.save()) return conversionResult::converted;
  return pdf.diskFull ? conversionResult::tooLarge : conversionResult::unreadable;
}

conversionResult urfToPDF(const rasterFiles& files, pageSize size, const rasterLimits& limits) {
  const std::string& path = files.path;
  byteReader in(files);
  if (!in.isOpen()) {
    PB_LOG(log::error, urfFunction, "unable to open temp file '%s' for reading", path.c_str());
    return conversionResult::unreadable;
  }
  unsigned char header[12];
  if (!in.read(header, sizeof header) || std::memcmp(header, "UNIRAST", 7) != 0) {
    PB_LOG(log::error, urfFunction, "unable to read URF doc header");
    return conversionResult::unreadable;
  }
  PB_LOG(log::verbose, urfFunction, "URF document has %d pages", static_cast<int>(bigEndian32(header + 8)));
  pdfWriter pdf(urfFunction, files, limits.minFreeDiskBytes);
  if (!pdf.valid()) {
    PB_LOG(log::error, urfFunction, "unable to create the PDF beside '%s': %s", path.c_str(), std::strerror(errno));
    return conversionResult::unreadable;
  }
  pageBudget budget(urfFunction, "URF", limits);
  std::unique_ptr<unsigned char[]> line;
  size_t lineCapacity = 0;
  while (!in.atEnd()) {
    unsigned char page[32];
    if (!in.read(page, sizeof page)) {
      PB_LOG(log::verbose, urfFunction, "unable to read URF page header");
      return conversionResult::unreadable;
    }
    const int bitsPerPixel = page[0];
    const uint32_t width = bigEndian32(page + 12), height = bigEndian32(page + 16);
    PB_LOG(log::verbose, urfFunction,
           "URF Page %d( bpp = %d, colorspace = %d, duplex = %d, quality = %d, width = %u, height = %u, "
           "resolution = %u",
           budget.pages, bitsPerPixel, page[1], page[2], page[3], width, height, bigEndian32(page + 20));
    if (bitsPerPixel != 8 && bitsPerPixel != 24) {
      PB_LOG(log::error, urfFunction, "URF page %d of %d bits per pixel refused", budget.pages, bitsPerPixel);
      return conversionResult::unreadable;
    }
    const int bytesPerPixel = bitsPerPixel / 8;
    const conversionResult admitted = budget.admit(width, height);
    if (admitted != conversionResult::converted) return admitted;
    // Two-sided long-edge backs come turned half a turn, as the printer's
    // "DM3" asks; the PDF goes to a spooler that wants every page upright.
    const int index = budget.pages - 1;  // counted by admit
    const bool turned = page[2] == urfLongEdge && index % 2 == 1;
    const uint32_t resolution = bigEndian32(page + 20);
    const conversionResult done =
        convertPage(urfSource, in, pdf, budget, line, lineCapacity, size,
                    placeImage(size, width, height, resolution, resolution), turned, width, height, bytesPerPixel);
    if (done != conversionResult::converted) return done;
  }
  return finishDocument(urfSource, in, pdf);
}

// The fields of a PWG raster page header (1796 bytes, big-endian) that the
// converter reads. The header is parsed here rather than by libcups, which
// allocates a line of whatever width a header claims before anyone could
// check it.
struct pwgHeader {
  static constexpr size_t size = 1796;
  uint32_t resolution, yResolution, width, height, bitsPerColor, bitsPerPixel, bytesPerLine, colorOrder, colorSpace;
  explicit pwgHeader(const unsigned char* h)
      : resolution(bigEndian32(h + 276)),
        yResolution(bigEndian32(h + 280)),
        width(bigEndian32(h + 372)),
        height(bigEndian32(h + 376)),
        bitsPerColor(bigEndian32(h + 384)),
        bitsPerPixel(bigEndian32(h + 388)),
        bytesPerLine(bigEndian32(h + 392)),
        colorOrder(bigEndian32(h + 396)),
        colorSpace(bigEndian32(h + 400)) {}
};

// 8-bit gray and 24-bit RGB, chunky; anything else is refused.
int pwgBytesPerPixel(const pwgHeader& h) {
  if (h.bitsPerColor != 8 || h.colorOrder != CUPS_ORDER_CHUNKED) return 0;
  if (h.bitsPerPixel == 8 && (h.colorSpace == CUPS_CSPACE_SW || h.colorSpace == CUPS_CSPACE_W)) return 1;
  if (h.bitsPerPixel == 24 && (h.colorSpace == CUPS_CSPACE_SRGB || h.colorSpace == CUPS_CSPACE_RGB)) return 3;
  return 0;
}

conversionResult pwgToPDF(const rasterFiles& files, pageSize size, const rasterLimits& limits) {
  const std::string& path = files.path;
  byteReader in(files);
  if (!in.isOpen()) {
    PB_LOG(log::error, pwgFunction, "unable to open temp file '%s' for reading", path.c_str());
    return conversionResult::unreadable;
  }
  unsigned char sync[4];
  if (!in.read(sync, sizeof sync) || std::memcmp(sync, "RaS2", 4) != 0) {
    PB_LOG(log::error, pwgFunction, "unable to read PWG raster header");
    return conversionResult::unreadable;
  }
  pdfWriter pdf(pwgFunction, files, limits.minFreeDiskBytes);
  if (!pdf.valid()) {
    PB_LOG(log::error, pwgFunction, "unable to create the PDF beside '%s': %s", path.c_str(), std::strerror(errno));
    return conversionResult::unreadable;
  }
  pageBudget budget(pwgFunction, "PWG raster", limits);
  std::unique_ptr<unsigned char[]> line;
  size_t lineCapacity = 0;
  while (!in.atEnd()) {
    unsigned char bytes[pwgHeader::size];
    if (!in.read(bytes, sizeof bytes)) {
      PB_LOG(log::error, pwgFunction, "unable to read PWG raster page header");
      return conversionResult::unreadable;
    }
    const pwgHeader header(bytes);
    const uint32_t width = header.width, height = header.height;
    PB_LOG(log::verbose, pwgFunction,
           "PWG raster page %d( bpp = %u, colorspace = %u, width = %u, height = %u, resolution = %u x %u",
           budget.pages, header.bitsPerPixel, header.colorSpace, width, height, header.resolution,
           header.yResolution);
    const int bytesPerPixel = pwgBytesPerPixel(header);
    if (bytesPerPixel == 0) {
      PB_LOG(log::error, pwgFunction, "PWG raster page %d of %u bits per pixel in colour space %u refused",
             budget.pages, header.bitsPerPixel, header.colorSpace);
      return conversionResult::unreadable;
    }
    if (uint64_t(header.bytesPerLine) != uint64_t(width) * uint64_t(bytesPerPixel)) {
      PB_LOG(log::error, pwgFunction, "PWG raster page %d has %u bytes per line for %u pixels", budget.pages,
             header.bytesPerLine, width);
      return conversionResult::unreadable;
    }
    const conversionResult admitted = budget.admit(width, height);
    if (admitted != conversionResult::converted) return admitted;
    // Back sides come as they are: the printer asks for no other.
    const conversionResult done = convertPage(
        pwgSource, in, pdf, budget, line, lineCapacity, size,
        placeImage(size, width, height, header.resolution, header.yResolution), false, width, height, bytesPerPixel);
    if (done != conversionResult::converted) return done;
  }
  return finishDocument(pwgSource, in, pdf);
}

// The conversions waiting, the first one running (run-loop thread only).
struct conversion {
  rasterFormat format;
  std::string path;
  pageSize size;
  conversion_callback done;
};
std::deque<conversion> waiting;
smart_ptr<pressbridge::thread> worker;

void startNext();

void finished(conversionResult result) {
  worker = smart_ptr<pressbridge::thread>();
  conversion_callback done = std::move(waiting.front().done);
  waiting.pop_front();
  if (!waiting.empty()) startNext();
  if (done) done(result);
}

void startNext() {
  const conversion& next = waiting.front();
  // The body holds copies of plain values only: nothing reference-counted
  // is touched off the run-loop thread.
  worker = smart_ptr<pressbridge::thread>(new pressbridge::thread());
  runloop* loop = runloop::instance();
  // The output leaves the uploads' margin free and what they have reserved.
  rasterLimits limits;
  limits.minFreeDiskBytes = request::minFreeDiskBytes + request::reservedInAll;
  if (!worker->start([loop, format = next.format, path = next.path, size = next.size, limits]() {
        const conversionResult result = rasterToPDF(format, path, size, limits);
        loop->dispatch([result]() { finished(result); });
      })) {
    PB_LOG(log::error, "pressbridge::airprint::convertInTurn", "unable to start the conversion thread");
    loop->dispatch([]() { finished(conversionResult::unreadable); });
  }
}

}  // namespace

conversionResult rasterToPDF(rasterFormat format, const std::string& path, pageSize size, const rasterLimits& limits) {
  const rasterFiles files{path, -1, -1};
  return format == rasterFormat::urf ? urfToPDF(files, size, limits) : pwgToPDF(files, size, limits);
}

conversionResult rasterToPDF(rasterFormat format, int input, int output, pageSize size, const rasterLimits& limits) {
  const rasterFiles files{"the document given", input, output};
  return format == rasterFormat::urf ? urfToPDF(files, size, limits) : pwgToPDF(files, size, limits);
}

bool convertInTurn(rasterFormat format, const std::string& path, pageSize size, conversion_callback done) {
  if (waiting.size() >= maxWaitingConversions) {
    PB_LOG(log::error, "pressbridge::airprint::convertInTurn", "%zu documents are waiting for conversion already",
           waiting.size());
    return false;
  }
  waiting.push_back(conversion{format, path, size, std::move(done)});
  if (waiting.size() == 1) startNext();
  return true;
}

}  // namespace airprint
}  // namespace pressbridge
