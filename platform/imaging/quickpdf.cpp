// The image rendering library: JPEG (libjpeg) and PNG (libpng) images
// placed on a one-page document and rendered with cairo at a resolution
// onto a printer device context through StretchDIBits, which the program
// that loads this module provides.
#include <windows.h>
#include <quickpdf.h>
#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Larger renderings are refused rather than allocated.
constexpr double maxRenderPixels = 200e6;
constexpr int maxImageSide = 30000;
// A phone's photo at print resolution fits; an image whose header claims
// more is refused before any pixel buffer is made.
constexpr double maxImagePixels = 100e6;

bool acceptableSize(unsigned width, unsigned height) {
  return width > 0 && height > 0 && width <= unsigned(maxImageSide) && height <= unsigned(maxImageSide) &&
         double(width) * double(height) <= maxImagePixels;
}

struct Placement {
  double left, top, width, height;
};

struct Instance {
  cairo_surface_t* image = nullptr;  // the selected image
  double pageWidth = 612, pageHeight = 792;
  std::vector<std::pair<cairo_surface_t*, Placement>> drawn;
  bool open = false;

  void clear() {
    if (image) cairo_surface_destroy(image);
    image = nullptr;
    for (auto& d : drawn) cairo_surface_destroy(d.first);
    drawn.clear();
  }
  ~Instance() { clear(); }
};

std::mutex lock;
std::map<int, Instance*> instances;
int lastId = 0;

Instance* find(int id) {
  std::lock_guard<std::mutex> guard(lock);
  auto it = instances.find(id);
  return it == instances.end() ? nullptr : it->second;
}

std::string utf8Path(const wchar_t* path) {
  std::string out;
  for (; *path; ++path) {
    uint32_t c = uint32_t(*path);
    if (c == '\\') c = '/';
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | c >> 6), out += char(0x80 | (c & 63));
    else if (c < 0x10000) out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 63)), out += char(0x80 | (c & 63));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 63)), out += char(0x80 | (c >> 6 & 63)),
          out += char(0x80 | (c & 63));
  }
  return out;
}

// --- JPEG -------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr base;
  jmp_buf escape;
};

void jpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1); }

// A warning is damaged data (a truncated file most of all): the image is
// refused at once, rather than decoded to its end from made-up data.
void jpegMessage(j_common_ptr info, int level) {
  if (level < 0) longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}

cairo_surface_t* readJpeg(FILE* file) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpegFail;
  errors.base.emit_message = jpegMessage;
  cairo_surface_t* volatile surface = nullptr;
  if (setjmp(errors.escape)) {
    jpeg_destroy_decompress(&info);
    if (surface) cairo_surface_destroy(surface);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  if (!acceptableSize(info.image_width, info.image_height)) longjmp(errors.escape, 1);
  info.out_color_space = JCS_EXT_BGRX;  // cairo's RGB24 in memory order
  jpeg_start_decompress(&info);
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(info.output_width), int(info.output_height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) longjmp(errors.escape, 1);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = data + size_t(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  cairo_surface_mark_dirty(surface);
  return surface;
}

// --- PNG --------------------------------------------------------------------

cairo_surface_t* readPng(FILE* file) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file)) return nullptr;
  if (!acceptableSize(image.width, image.height)) {
    png_image_free(&image);
    return nullptr;
  }
  image.format = PNG_FORMAT_BGRA;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(image.width), int(image.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    png_image_free(&image);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!png_image_finish_read(&image, nullptr, data, stride, nullptr)) {
    png_image_free(&image);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // cairo wants premultiplied alpha.
  for (png_uint_32 y = 0; y < image.height; ++y) {
    unsigned char* p = data + size_t(y) * stride;
    for (png_uint_32 x = 0; x < image.width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;
      p[0] = static_cast<unsigned char>(p[0] * a / 255);
      p[1] = static_cast<unsigned char>(p[1] * a / 255);
      p[2] = static_cast<unsigned char>(p[2] * a / 255);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

cairo_surface_t* readImage(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  unsigned char magic[8] = {};
  const size_t n = std::fread(magic, 1, sizeof magic, file);
  std::rewind(file);
  cairo_surface_t* surface = nullptr;
  static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) surface = readJpeg(file);
  else if (n == 8 && !std::memcmp(magic, pngMagic, 8)) surface = readPng(file);
  std::fclose(file);
  return surface;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int QuickPDFCreateLibrary() {
  std::lock_guard<std::mutex> guard(lock);
  int id = ++lastId;
  instances[id] = new Instance;
  return id;
}

__attribute__((visibility("default"))) int QuickPDFReleaseLibrary(int id) {
  Instance* instance = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = instances.find(id);
    if (it == instances.end()) return 0;
    instance = it->second;
    instances.erase(it);
  }
  delete instance;
  return 1;
}

__attribute__((visibility("default"))) int QuickPDFNewDocument(int id) {
  Instance* i = find(id);
  if (!i) return 0;
  i->clear();
  i->pageWidth = 612, i->pageHeight = 792;
  i->open = true;
  return 1;
}

__attribute__((visibility("default"))) int QuickPDFAddImageFromFile(int id, const wchar_t* path, int options) {
  Instance* i = find(id);
  if (!i || !i->open || !path || !*path) return 0;
  cairo_surface_t* image = readImage(utf8Path(path));
  if (!image) return 0;
  if (i->image) cairo_surface_destroy(i->image);
  i->image = image;
  return 1;
}

__attribute__((visibility("default"))) int QuickPDFImageWidth(int id) {
  Instance* i = find(id);
  return i && i->image ? cairo_image_surface_get_width(i->image) : 0;
}

__attribute__((visibility("default"))) int QuickPDFImageHeight(int id) {
  Instance* i = find(id);
  return i && i->image ? cairo_image_surface_get_height(i->image) : 0;
}

__attribute__((visibility("default"))) int QuickPDFSetPageDimensions(int id, double width, double height) {
  Instance* i = find(id);
  if (!i || !i->open || !(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) return 0;
  i->pageWidth = width, i->pageHeight = height;
  return 1;
}

__attribute__((visibility("default"))) int QuickPDFDrawImage(int id, double left, double top, double width,
                                                             double height) {
  Instance* i = find(id);
  if (!i || !i->open || !i->image || !(width > 0) || !(height > 0)) return 0;
  i->drawn.emplace_back(cairo_surface_reference(i->image), Placement{left, top, width, height});
  return 1;
}

__attribute__((visibility("default"))) double QuickPDFPageWidth(int id) {
  Instance* i = find(id);
  return i && i->open ? i->pageWidth : 0;
}

__attribute__((visibility("default"))) int QuickPDFPageCount(int id) {
  Instance* i = find(id);
  return i && i->open ? 1 : 0;
}

__attribute__((visibility("default"))) int QuickPDFRenderPageToDC(int id, int dpi, int page, HDC dc) {
  Instance* i = find(id);
  if (!i || !i->open || page != 1 || dpi <= 0) return 0;
  const double scale = dpi / 72.0;
  const double pixels = i->pageWidth * scale * i->pageHeight * scale;
  if (!(pixels > 0) || pixels > maxRenderPixels) return 0;
  const int width = std::max(1, int(std::lround(i->pageWidth * scale)));
  const int height = std::max(1, int(std::lround(i->pageHeight * scale)));
  cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(raster) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(raster);
    return 0;
  }
  cairo_t* cr = cairo_create(raster);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  for (auto& d : i->drawn) {
    const Placement& p = d.second;
    cairo_save(cr);
    // The page's origin is its bottom left corner.
    cairo_translate(cr, p.left, i->pageHeight - p.top);
    cairo_scale(cr, p.width / cairo_image_surface_get_width(d.first), p.height / cairo_image_surface_get_height(d.first));
    cairo_set_source_surface(cr, d.first, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(raster);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -height;  // top-down, as cairo keeps it
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  const int lines = StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, cairo_image_surface_get_data(raster),
                                  &bmi, DIB_RGB_COLORS, SRCCOPY);
  cairo_surface_destroy(raster);
  return lines > 0 ? 1 : 0;
}

}  // extern "C"
