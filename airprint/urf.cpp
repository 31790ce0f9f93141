// URF and PWG raster to PDF. The decoders check every size against the
// bounds and the page image before they touch it; the pages go through one
// PDF writer; the queue keeps one conversion running at a time.
#include "airprint/urf.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <hpdf.h>
#include <cups/raster.h>
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"

namespace pressbridge {
namespace airprint {

namespace {

const char* const urfFunction = "pressbridge::airprint::request::URFToPDF";
const char* const pwgFunction = "pressbridge::airprint::request::PWGToPDF";

// Points by media type, the index of the built-in table.
const pageSize builtInSizes[] = {
    {595.276, 841.89},  {419.528, 595.276}, {298, 419.528}, {310, 626}, {612, 1008}, {612, 792},
    {297, 684},         {216, 360},         {252, 360},     {288, 432}, {360, 504},
};

// The PDF being written; the pages stay in it until the save.
class pdfWriter {
 public:
  explicit pdfWriter(const char* function) : function(function), pdf(HPDF_New(nullptr, nullptr)) {
    if (pdf) HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  }
  ~pdfWriter() {
    if (pdf) HPDF_Free(pdf);
  }
  bool valid() const { return pdf != nullptr; }

  // One page of 8-bit samples, gray or RGB, drawn over the whole page.
  bool addPage(pageSize size, uint32_t width, uint32_t height, int bytesPerPixel, const unsigned char* pixels) {
    HPDF_Page page = HPDF_AddPage(pdf);
    if (!page) {
      PB_LOG(log::verbose, function, "HPDF_AddPage failed: %d", error());
      return false;
    }
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(size.width));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(size.height));
    HPDF_Image image = HPDF_LoadRawImageFromMem(pdf, pixels, width, height,
                                                bytesPerPixel == 1 ? HPDF_CS_DEVICE_GRAY : HPDF_CS_DEVICE_RGB, 8);
    if (!image) {
      PB_LOG(log::error, function, "HPDF_LoadRawImageFromMem() failed: %d", error());
      return false;
    }
    if (HPDF_Page_DrawImage(page, image, 0, 0, HPDF_Page_GetWidth(page), HPDF_Page_GetHeight(page)) != HPDF_OK) {
      PB_LOG(log::error, function, "HPDF_Page_DrawImage() failed: %d", error());
      return false;
    }
    ++pages;
    return true;
  }

  bool save(const std::string& path) {
    if (HPDF_SaveToFile(pdf, path.c_str()) != HPDF_OK) {
      PB_LOG(log::error, function, "HPDF_SaveToFile() failed: %d", error());
      return false;
    }
    return true;
  }

  int pages = 0;

 private:
  // The document's error number; HPDF_GetError gives the invalid-document
  // code itself for a document that is not one.
  int error() const { return static_cast<int>(HPDF_GetError(pdf)); }

  const char* function;
  HPDF_Doc pdf;
};

// What the bounds allow of one more page; refusals are logged.
class pageBudget {
 public:
  explicit pageBudget(const char* function, const char* kind) : function(function), kind(kind) {}

  // The page's size in bytes, or 0 when it is refused.
  uint64_t admit(uint32_t width, uint32_t height, int bytesPerPixel) {
    if (pages >= rasterLimits::maxPages) {
      PB_LOG(log::error, function, "%s document has more than %d pages", kind, rasterLimits::maxPages);
      return 0;
    }
    if (width == 0 || height == 0 || width > rasterLimits::maxSide || height > rasterLimits::maxSide) {
      PB_LOG(log::error, function, "%s page %d of %u x %u pixels refused", kind, pages, width, height);
      return 0;
    }
    const uint64_t bytes = uint64_t(width) * height * uint64_t(bytesPerPixel);
    if (bytes > rasterLimits::maxPageBytes) {
      PB_LOG(log::error, function, "%s page %d of %llu bytes refused", kind, pages,
             static_cast<unsigned long long>(bytes));
      return 0;
    }
    if (total + bytes > rasterLimits::maxDocumentBytes) {
      PB_LOG(log::error, function, "%s document larger than %llu decoded bytes refused", kind,
             static_cast<unsigned long long>(rasterLimits::maxDocumentBytes));
      return 0;
    }
    total += bytes;
    ++pages;
    return bytes;
  }

  int pages = 0;

 private:
  const char* function;
  const char* kind;
  uint64_t total = 0;
};

// The page image, freed when the page has been drawn.
std::unique_ptr<unsigned char[]> allocatePage(const char* function, uint64_t bytes) {
  std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[bytes]);
  if (!image) PB_LOG(log::error, function, "unable to allocate %llu bytes", static_cast<unsigned long long>(bytes));
  return image;
}

// Buffered reads of the URF file.
class byteReader {
 public:
  explicit byteReader(const std::string& path) : file(std::fopen(path.c_str(), "rb")) {}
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

enum class decoded { ok, endOfFile, overrun };

// The lines of one URF page into `image` (width x height pixels).
decoded decodeURFPage(byteReader& in, unsigned char* image, uint32_t width, uint32_t height, int bytesPerPixel) {
  const size_t lineBytes = size_t(width) * size_t(bytesPerPixel);
  for (uint32_t y = 0; y < height;) {
    unsigned char repeat;
    if (!in.byte(repeat)) return decoded::endOfFile;
    const uint32_t lines = uint32_t(repeat) + 1;
    if (lines > height - y) {
      PB_LOG(log::error, urfFunction, "URF line repeated past the page's last line (line %u of %u)", y, height);
      return decoded::overrun;
    }
    unsigned char* line = image + size_t(y) * lineBytes;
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
        PB_LOG(log::error, urfFunction, "URF run of %u pixels past the end of its line (pixel %u of %u)", count, x,
               width);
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
    for (uint32_t i = 1; i < lines; ++i) std::memcpy(line + size_t(i) * lineBytes, line, lineBytes);
    y += lines;
  }
  return decoded::ok;
}

bool urfToPDF(const std::string& path, pageSize size) {
  byteReader in(path);
  if (!in.isOpen()) {
    PB_LOG(log::error, urfFunction, "unable to open temp file '%s' for reading", path.c_str());
    return false;
  }
  unsigned char header[12];
  if (!in.read(header, sizeof header) || std::memcmp(header, "UNIRAST", 7) != 0) {
    PB_LOG(log::error, urfFunction, "unable to read URF doc header");
    return false;
  }
  PB_LOG(log::verbose, urfFunction, "URF document has %d pages", static_cast<int>(bigEndian32(header + 8)));
  pdfWriter pdf(urfFunction);
  if (!pdf.valid()) {
    PB_LOG(log::error, urfFunction, "HPDF_New failed");
    return false;
  }
  pageBudget budget(urfFunction, "URF");
  while (!in.atEnd()) {
    unsigned char page[32];
    if (!in.read(page, sizeof page)) {
      PB_LOG(log::verbose, urfFunction, "unable to read URF page header");
      return false;
    }
    const int bitsPerPixel = page[0];
    const uint32_t width = bigEndian32(page + 12), height = bigEndian32(page + 16);
    PB_LOG(log::verbose, urfFunction,
           "URF Page %d( bpp = %d, colorspace = %d, duplex = %d, quality = %d, width = %u, height = %u, "
           "resolution = %u",
           budget.pages, bitsPerPixel, page[1], page[2], page[3], width, height, bigEndian32(page + 20));
    if (bitsPerPixel != 8 && bitsPerPixel != 24) {
      PB_LOG(log::error, urfFunction, "URF page %d of %d bits per pixel refused", budget.pages, bitsPerPixel);
      return false;
    }
    const int bytesPerPixel = bitsPerPixel / 8;
    const uint64_t bytes = budget.admit(width, height, bytesPerPixel);
    if (bytes == 0) return false;
    std::unique_ptr<unsigned char[]> image = allocatePage(urfFunction, bytes);
    if (!image) return false;
    switch (decodeURFPage(in, image.get(), width, height, bytesPerPixel)) {
      case decoded::ok:
        break;
      case decoded::endOfFile:
        PB_LOG(log::error, urfFunction, "unexpected EOF while reading URF document");
        return false;
      case decoded::overrun:
        return false;
    }
    if (!pdf.addPage(size, width, height, bytesPerPixel, image.get())) return false;
  }
  in.close();
  return pdf.save(path);
}

// 8-bit gray and 24-bit RGB, chunky; anything else is refused.
int pwgBytesPerPixel(const cups_page_header2_t& h) {
  if (h.cupsBitsPerColor != 8 || h.cupsColorOrder != CUPS_ORDER_CHUNKED) return 0;
  if (h.cupsBitsPerPixel == 8 && (h.cupsColorSpace == CUPS_CSPACE_SW || h.cupsColorSpace == CUPS_CSPACE_W)) return 1;
  if (h.cupsBitsPerPixel == 24 && (h.cupsColorSpace == CUPS_CSPACE_SRGB || h.cupsColorSpace == CUPS_CSPACE_RGB))
    return 3;
  return 0;
}

bool pwgToPDF(const std::string& path, pageSize size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PB_LOG(log::error, pwgFunction, "unable to open temp file '%s' for reading", path.c_str());
    return false;
  }
  struct closer {
    int fd;
    cups_raster_t* raster;
    ~closer() {
      if (raster) cupsRasterClose(raster);
      ::close(fd);
    }
  } file{fd, cupsRasterOpen(fd, CUPS_RASTER_READ)};
  if (!file.raster) {
    PB_LOG(log::error, pwgFunction, "unable to read PWG raster header");
    return false;
  }
  pdfWriter pdf(pwgFunction);
  if (!pdf.valid()) {
    PB_LOG(log::error, pwgFunction, "HPDF_New failed");
    return false;
  }
  pageBudget budget(pwgFunction, "PWG raster");
  cups_page_header2_t header;
  while (cupsRasterReadHeader2(file.raster, &header)) {
    const uint32_t width = header.cupsWidth, height = header.cupsHeight;
    PB_LOG(log::verbose, pwgFunction,
           "PWG raster page %d( bpp = %u, colorspace = %d, width = %u, height = %u, resolution = %u", budget.pages,
           header.cupsBitsPerPixel, static_cast<int>(header.cupsColorSpace), width, height, header.HWResolution[0]);
    const int bytesPerPixel = pwgBytesPerPixel(header);
    if (bytesPerPixel == 0) {
      PB_LOG(log::error, pwgFunction, "PWG raster page %d of %u bits per pixel in colour space %d refused",
             budget.pages, header.cupsBitsPerPixel, static_cast<int>(header.cupsColorSpace));
      return false;
    }
    if (uint64_t(header.cupsBytesPerLine) != uint64_t(width) * uint64_t(bytesPerPixel)) {
      PB_LOG(log::error, pwgFunction, "PWG raster page %d has %u bytes per line for %u pixels", budget.pages,
             header.cupsBytesPerLine, width);
      return false;
    }
    const uint64_t bytes = budget.admit(width, height, bytesPerPixel);
    if (bytes == 0) return false;
    std::unique_ptr<unsigned char[]> image = allocatePage(pwgFunction, bytes);
    if (!image) return false;
    const unsigned lineBytes = header.cupsBytesPerLine;
    for (uint32_t y = 0; y < height; ++y) {
      if (cupsRasterReadPixels(file.raster, image.get() + size_t(y) * lineBytes, lineBytes) != lineBytes) {
        PB_LOG(log::error, pwgFunction, "unexpected EOF while reading PWG raster document");
        return false;
      }
    }
    if (!pdf.addPage(size, width, height, bytesPerPixel, image.get())) return false;
  }
  if (pdf.pages == 0) {
    PB_LOG(log::error, pwgFunction, "PWG raster document without a page");
    return false;
  }
  return pdf.save(path);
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

void finished(bool converted) {
  worker = smart_ptr<pressbridge::thread>();
  conversion_callback done = std::move(waiting.front().done);
  waiting.pop_front();
  if (!waiting.empty()) startNext();
  if (done) done(converted);
}

void startNext() {
  const conversion& next = waiting.front();
  // The body holds copies of plain values only: nothing reference-counted
  // is touched off the run-loop thread.
  worker = smart_ptr<pressbridge::thread>(new pressbridge::thread());
  runloop* loop = runloop::instance();
  if (!worker->start([loop, format = next.format, path = next.path, size = next.size]() {
        const bool converted = rasterToPDF(format, path, size);
        loop->dispatch([converted]() { finished(converted); });
      })) {
    PB_LOG(log::error, "pressbridge::airprint::convertInTurn", "unable to start the conversion thread");
    loop->dispatch([]() { finished(false); });
  }
}

}  // namespace

pageSize pageSizeOf(const model::media_ptr& media) {
  if (!media) return builtInSizes[0];
  if (media->type >= 0 && media->type < static_cast<int>(sizeof builtInSizes / sizeof builtInSizes[0]))
    return builtInSizes[media->type];
  return {media->width * 72.0 / 2540.0, media->height * 72.0 / 2540.0};
}

bool rasterToPDF(rasterFormat format, const std::string& path, pageSize size) {
  return format == rasterFormat::urf ? urfToPDF(path, size) : pwgToPDF(path, size);
}

void convertInTurn(rasterFormat format, const std::string& path, pageSize size, conversion_callback done) {
  waiting.push_back(conversion{format, path, size, std::move(done)});
  if (waiting.size() == 1) startNext();
}

}  // namespace airprint
}  // namespace pressbridge
