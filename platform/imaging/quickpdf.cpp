// The image rendering library: JPEG (libjpeg) and PNG (libpng) images
// placed on a one-page document and painted with cairo, at their own size,
// onto the cairo page of a printer device context, which the program that
// loads this module provides; cairo places and scales them, so no raster of
// the page is made.
#include <windows.h>
#include <quickpdf.h>
#include <cairo.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "gdi32/dc.h"

namespace {

constexpr int maxImageSide = 30000;
// A phone's photo at print resolution fits; an image whose header claims
// more is refused before any pixel buffer is made.
constexpr double maxImagePixels = 100e6;
// A JPEG up to this size goes into the printed PDF as it is, beside its
// decoded pixels; a larger one only as pixels.
constexpr long maxPassThroughBytes = 64L << 20;

bool acceptableSize(unsigned width, unsigned height) {
  return width > 0 && height > 0 && width <= unsigned(maxImageSide) && height <= unsigned(maxImageSide) &&
         double(width) * double(height) <= maxImagePixels;
}

struct Placement {
  double left, top, width, height;
};

// Decoded pixels as stored in the file, and the EXIF orientation (1 to 8)
// that turns them into the image a viewer shows.
struct Image {
  cairo_surface_t* surface = nullptr;
  int orientation = 1;

  bool turned() const { return orientation >= 5; }
  int storedWidth() const { return cairo_image_surface_get_width(surface); }
  int storedHeight() const { return cairo_image_surface_get_height(surface); }
  int width() const { return turned() ? storedHeight() : storedWidth(); }
  int height() const { return turned() ? storedWidth() : storedHeight(); }
  // From stored pixels to the shown image's pixels.
  cairo_matrix_t shown() const {
    const double w = storedWidth(), h = storedHeight();
    cairo_matrix_t m;
    switch (orientation) {
      case 2: cairo_matrix_init(&m, -1, 0, 0, 1, w, 0); break;   // mirrored
      case 3: cairo_matrix_init(&m, -1, 0, 0, -1, w, h); break;  // turned half round
      case 4: cairo_matrix_init(&m, 1, 0, 0, -1, 0, h); break;   // mirrored top to bottom
      case 5: cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0); break;    // transposed
      case 6: cairo_matrix_init(&m, 0, 1, -1, 0, h, 0); break;   // turned clockwise
      case 7: cairo_matrix_init(&m, 0, -1, -1, 0, h, w); break;  // transposed the other way
      case 8: cairo_matrix_init(&m, 0, -1, 1, 0, 0, w); break;   // turned counter-clockwise
      default: cairo_matrix_init_identity(&m);
    }
    return m;
  }
};

struct Instance {
  Image image;  // the selected image
  double pageWidth = 612, pageHeight = 792;
  std::vector<std::pair<Image, Placement>> drawn;
  bool open = false;

  void clear() {
    if (image.surface) cairo_surface_destroy(image.surface);
    image = Image();
    for (auto& d : drawn) cairo_surface_destroy(d.first.surface);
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

// The Orientation of the EXIF block in an APP1 marker; 1 when there is none
// or it is out of range.
int exifOrientation(jpeg_decompress_struct& info) {
  static const unsigned char exifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, exifHeader, 6) != 0) continue;
    ExifData* exif = exif_data_new();
    if (!exif) return 1;
    // Read only: no tags made up or put in order, no maker note decoded.
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_set_option(exif, EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
    exif_data_load_data(exif, m->data, m->data_length);
    int orientation = 1;
    ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data && entry->size >= 2) {
      const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
      if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(exif);
    return orientation;
  }
  return 1;
}

// CMYK as libjpeg gives it (YCCK turned into CMYK) to cairo's RGB24. Where
// the Adobe marker is, the file holds ink inverted, as Adobe's programs
// write it.
void cmykRow(const unsigned char* in, uint32_t* out, unsigned width, bool inverted) {
  for (unsigned x = 0; x < width; ++x, in += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[x] = uint32_t(c * k / 255) << 16 | uint32_t(m * k / 255) << 8 | uint32_t(y * k / 255);
  }
}

// The file's own bytes, for a PDF reader to decode in place of the pixels.
void attachJpeg(cairo_surface_t* surface, FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size <= 0 || st.st_size > maxPassThroughBytes) return;
  auto* bytes = static_cast<unsigned char*>(std::malloc(size_t(st.st_size)));
  if (!bytes) return;
  std::rewind(file);
  if (std::fread(bytes, 1, size_t(st.st_size), file) != size_t(st.st_size) ||
      cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG, bytes, (unsigned long)st.st_size, std::free, bytes) !=
          CAIRO_STATUS_SUCCESS)
    std::free(bytes);
}

bool readJpeg(FILE* file, Image& out) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpegFail;
  errors.base.emit_message = jpegMessage;
  cairo_surface_t* volatile surface = nullptr;
  unsigned char* volatile cmyk = nullptr;
  if (setjmp(errors.escape)) {
    jpeg_destroy_decompress(&info);
    if (surface) cairo_surface_destroy(surface);
    std::free(cmyk);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  if (!acceptableSize(info.image_width, info.image_height)) longjmp(errors.escape, 1);
  const int orientation = exifOrientation(info);
  const bool ink = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // cairo's RGB24 in memory order; ink is turned into it line by line.
  info.out_color_space = ink ? JCS_CMYK : JCS_EXT_BGRX;
  jpeg_start_decompress(&info);
  if (ink && info.output_components != 4) longjmp(errors.escape, 1);
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(info.output_width), int(info.output_height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) longjmp(errors.escape, 1);
  if (ink) {
    cmyk = static_cast<unsigned char*>(std::malloc(size_t(info.output_width) * 4));
    if (!cmyk) longjmp(errors.escape, 1);
  }
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  while (info.output_scanline < info.output_height) {
    unsigned char* line = data + size_t(info.output_scanline) * stride;
    JSAMPROW row = ink ? cmyk : line;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) longjmp(errors.escape, 1);
    if (ink) cmykRow(cmyk, reinterpret_cast<uint32_t*>(line), info.output_width, info.saw_Adobe_marker);
  }
  // Grey and YCbCr files as they are go to the PDF as they are; a reader
  // does the same for them as libjpeg did here.
  const bool passThrough = !info.arith_code && info.data_precision == 8 &&
                           (info.jpeg_color_space == JCS_GRAYSCALE || info.jpeg_color_space == JCS_YCbCr);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::free(cmyk);
  cairo_surface_mark_dirty(surface);
  if (passThrough) attachJpeg(surface, file);
  out.surface = surface;
  out.orientation = orientation;
  return true;
}

// --- PNG --------------------------------------------------------------------

bool readPng(FILE* file, Image& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&image, file)) return false;
  if (!acceptableSize(image.width, image.height)) {
    png_image_free(&image);
    return false;
  }
  // 16-bit samples without gAMA or sRGB are taken as sRGB, as other
  // viewers take them, not as linear light.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  image.format = PNG_FORMAT_BGRA;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(image.width), int(image.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    png_image_free(&image);
    cairo_surface_destroy(surface);
    return false;
  }
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!png_image_finish_read(&image, nullptr, data, stride, nullptr)) {
    png_image_free(&image);
    cairo_surface_destroy(surface);
    return false;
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
  out.surface = surface;
  out.orientation = 1;
  return true;
}

bool readImage(const std::string& path, Image& out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char magic[8] = {};
  const size_t n = std::fread(magic, 1, sizeof magic, file);
  std::rewind(file);
  bool read = false;
  static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) read = readJpeg(file, out);
  else if (n == 8 && !std::memcmp(magic, pngMagic, 8)) read = readPng(file, out);
  std::fclose(file);
  return read;
}

// The page in points, from its top left corner, onto cr.
void paintPage(const Instance& i, cairo_t* cr) {
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, i.pageWidth, i.pageHeight);
  cairo_clip(cr);
  for (const auto& d : i.drawn) {
    const Image& image = d.first;
    const Placement& p = d.second;
    cairo_save(cr);
    // The page's origin is its bottom left corner.
    cairo_translate(cr, p.left, i.pageHeight - p.top);
    cairo_scale(cr, p.width / image.width(), p.height / image.height());
    const cairo_matrix_t shown = image.shown();
    cairo_transform(cr, &shown);
    cairo_set_source_surface(cr, image.surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, image.storedWidth(), image.storedHeight());
    cairo_fill(cr);
    cairo_restore(cr);
  }
  cairo_restore(cr);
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
  Image image;
  if (!readImage(utf8Path(path), image)) return 0;
  if (i->image.surface) cairo_surface_destroy(i->image.surface);
  i->image = image;
  return 1;
}

__attribute__((visibility("default"))) int QuickPDFImageWidth(int id) {
  Instance* i = find(id);
  return i && i->image.surface ? i->image.width() : 0;
}

__attribute__((visibility("default"))) int QuickPDFImageHeight(int id) {
  Instance* i = find(id);
  return i && i->image.surface ? i->image.height() : 0;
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
  if (!i || !i->open || !i->image.surface || !(width > 0) || !(height > 0) || !std::isfinite(width) ||
      !std::isfinite(height) || !std::isfinite(left) || !std::isfinite(top))
    return 0;
  Image drawn = i->image;
  cairo_surface_reference(drawn.surface);
  i->drawn.emplace_back(drawn, Placement{left, top, width, height});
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

__attribute__((visibility("default"))) int pbQuickPDFPaintPage(int id, int page, cairo_t* cr) {
  Instance* i = find(id);
  if (!i || !i->open || page != 1 || !cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return 0;
  paintPage(*i, cr);
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS ? 1 : 0;
}

__attribute__((visibility("default"))) int QuickPDFRenderPageToDC(int id, int dpi, int page, HDC dc) {
  Instance* i = find(id);
  if (!i || !i->open || page != 1 || dpi <= 0) return 0;
  cairo_t* cr = pb::gdi::pageContext(dc);
  const int xdpi = GetDeviceCaps(dc, LOGPIXELSX), ydpi = GetDeviceCaps(dc, LOGPIXELSY);
  if (!cr || xdpi <= 0 || ydpi <= 0) return 0;
  // The context counts device pixels. dpi is pixels per inch across; down,
  // an inch takes ydpi/xdpi as many, so the page keeps its shape on a
  // device whose two resolutions differ.
  cairo_save(cr);
  cairo_scale(cr, dpi / 72.0, dpi / 72.0 * ydpi / xdpi);
  const int painted = pbQuickPDFPaintPage(id, page, cr);
  cairo_restore(cr);
  return painted;
}

}  // extern "C"
