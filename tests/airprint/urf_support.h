// URF documents made by hand (header bytes and coded lines) or encoded from
// pixels, PDFs read back with poppler, and the documents CUPS's own filters
// make, for the converter's tests and benchmark.
#pragma once
#include <unistd.h>
#include <sys/wait.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <poppler.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace urftest {

inline void put32(std::string& out, uint32_t v) {
  out += char(v >> 24), out += char(v >> 16), out += char(v >> 8), out += char(v);
}

inline std::string fileHeader(uint32_t pages) {
  std::string h("UNIRAST", 8);
  put32(h, pages);
  return h;
}

// Duplex as the header codes it: 1 one-sided, 2 short edge, 3 long edge.
inline std::string pageHeader(int bitsPerPixel, uint32_t width, uint32_t height, uint32_t resolution = 300,
                              int duplex = 1) {
  std::string h;
  h += char(bitsPerPixel), h += char(bitsPerPixel == 8 ? 0 : 1), h += char(duplex), h += char(4);
  h += std::string(8, '\0');
  put32(h, width), put32(h, height), put32(h, resolution);
  h += std::string(8, '\0');
  return h;
}

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

// One page of pixels as URF codes: equal lines repeated, runs of equal
// pixels, literals, and a white rest of line.
inline std::string encodePage(int bytesPerPixel, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  std::string out = pageHeader(bytesPerPixel * 8, width, height);
  const size_t lineBytes = size_t(width) * bytesPerPixel;
  auto pixel = [&](size_t y, size_t x) { return pixels.data() + y * lineBytes + x * bytesPerPixel; };
  for (size_t y = 0; y < height;) {
    size_t repeat = 0;
    while (y + repeat + 1 < height && repeat < 255 &&
           std::equal(pixel(y, 0), pixel(y, 0) + lineBytes, pixel(y + repeat + 1, 0)))
      ++repeat;
    out += char(repeat);
    for (size_t x = 0; x < width;) {
      bool whiteRest = true;
      for (const uint8_t* p = pixel(y, x); p < pixel(y, 0) + lineBytes; ++p) whiteRest = whiteRest && *p == 0xFF;
      if (whiteRest) {
        out += char(0x80);
        break;
      }
      size_t same = 1;
      while (x + same < width && same < 128 && std::equal(pixel(y, x), pixel(y, x) + bytesPerPixel, pixel(y, x + same)))
        ++same;
      if (same >= 2) {
        out += char(same - 1);
        out.append(reinterpret_cast<const char*>(pixel(y, x)), bytesPerPixel);
        x += same;
        continue;
      }
      size_t literal = 1;
      while (x + literal < width && literal < 128 &&
             !(x + literal + 1 < width &&
               std::equal(pixel(y, x + literal), pixel(y, x + literal) + bytesPerPixel, pixel(y, x + literal + 1))))
        ++literal;
      if (literal == 1) {
        out += char(0);
      } else {
        out += char(257 - literal);
      }
      out.append(reinterpret_cast<const char*>(pixel(y, x)), literal * bytesPerPixel);
      x += literal;
    }
    y += repeat + 1;
  }
  return out;
}

// A colour page of noise lines, each line coded as literals and used for
// `repeat` lines of the page: no line is like its neighbour but by the
// repeat count, so the raster cannot be coded any shorter.
inline std::string noiseLinesPage(uint32_t width, uint32_t height, uint32_t repeat, uint32_t& seed) {
  std::string out = pageHeader(24, width, height);
  for (uint32_t y = 0; y < height; y += repeat) {
    out += char(std::min(repeat, height - y) - 1);
    for (uint32_t x = 0; x < width; x += 128) {
      const uint32_t literal = std::min<uint32_t>(128, width - x);
      out += char(literal == 1 ? 0 : 257 - literal);
      for (uint32_t i = 0; i < literal * 3; ++i) out += char((seed = seed * 1103515245 + 12345) >> 16);
    }
  }
  return out;
}

// A page that looks like a printed one: white margins and gaps, lines of
// "text" (literal noise) and a colour band of runs.
inline std::vector<uint8_t> samplePage(int bytesPerPixel, uint32_t width, uint32_t height) {
  std::vector<uint8_t> p(size_t(width) * height * bytesPerPixel, 0xFF);
  uint32_t seed = 12345;
  for (uint32_t y = height / 10; y < height * 9 / 10; ++y) {
    if ((y / (height / 100 + 1)) % 3 == 2) continue;  // gaps between lines
    for (uint32_t x = width / 10; x < width * 9 / 10; ++x) {
      uint8_t* at = p.data() + (size_t(y) * width + x) * bytesPerPixel;
      if (y < height / 4) {
        for (int c = 0; c < bytesPerPixel; ++c) at[c] = uint8_t(x * 255 / width + c * 40);
      } else {
        seed = seed * 1103515245 + 12345;
        const uint8_t v = (seed >> 16) & 1 ? 0x00 : 0xFF;
        for (int c = 0; c < bytesPerPixel; ++c) at[c] = v;
      }
    }
  }
  return p;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pages of a PDF as poppler reads them.
struct pdfDocument {
  explicit pdfDocument(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    document = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
  }
  ~pdfDocument() {
    if (document) g_object_unref(document);
  }
  int pages() const { return document ? poppler_document_get_n_pages(document) : -1; }
  void size(int index, double& width, double& height) const {
    PopplerPage* page = poppler_document_get_page(document, index);
    poppler_page_get_size(page, &width, &height);
    g_object_unref(page);
  }
  // The colour (0xRRGGBB) at a point given as fractions of the page.
  uint32_t colorAt(int index, double fx, double fy) const {
    PopplerPage* page = poppler_document_get_page(document, index);
    double w, h;
    poppler_page_get_size(page, &w, &h);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(w), int(h));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const int x = int(fx * w), y = int(fy * h);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const uint32_t color = reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    cairo_surface_destroy(surface);
    g_object_unref(page);
    return color;
  }
  // Every pixel (0xRRGGBB) of a page rendered at `scale` pixels a point,
  // on white paper.
  std::vector<uint32_t> render(int index, double scale) const {
    PopplerPage* page = poppler_document_get_page(document, index);
    double w, h;
    poppler_page_get_size(page, &w, &h);
    const int width = int(w * scale), height = int(h * scale);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    poppler_page_render(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                         y * cairo_image_surface_get_stride(surface));
      for (int x = 0; x < width; ++x) pixels.push_back(row[x] & 0xFFFFFF);
    }
    cairo_surface_destroy(surface);
    g_object_unref(page);
    return pixels;
  }
  // The box (in points from the top left) of the pixels darker than mid
  // grey on a page rendered at `scale` pixels a point; empty (width 0) when
  // there are none.
  struct box {
    double x = 0, y = 0, width = 0, height = 0;
  };
  box darkBox(int index, double scale) const {
    double w, h;
    size(index, w, h);
    const int width = int(w * scale), height = int(h * scale);
    const std::vector<uint32_t> pixels = render(index, scale);
    int left = width, top = height, right = -1, bottom = -1;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if ((pixels[size_t(y) * width + x] & 0xFF) < 0x80) {
          left = std::min(left, x), right = std::max(right, x);
          top = std::min(top, y), bottom = std::max(bottom, y);
        }
    if (right < 0) return box();
    return box{left / scale, top / scale, (right - left + 1) / scale, (bottom - top + 1) / scale};
  }
  PopplerDocument* document;
};

// A PDF of `pages` Letter pages, each with a red box and black bars (no
// text: fonts would bring fontconfig's caches, which outlive the test).
inline void makePDF(const std::string& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int i = 0; i < pages; ++i) {
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
    cairo_rectangle(cr, 72, 72, 200, 100);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int bar = 0; bar <= i; ++bar) cairo_rectangle(cr, 72 + bar * 30, 300, 20, 200);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// Runs a program (no shell), its standard output into `out`; true on exit 0.
inline bool runProgram(const std::vector<std::string>& argv, const std::string& out,
                       const std::vector<std::string>& environment = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "wb", stdout);
    if (!f || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The samples of the first image of page `page` (from 1) of a PDF, as
// poppler's pdfimages decodes them (poppler-glib hands wide images back
// resampled); empty when it fails.
inline std::vector<uint8_t> pdfImage(const std::string& pdf, int page, const std::string& folder, int& width,
                                     int& height) {
  const std::string prefix = folder + "/image";
  const std::string n = std::to_string(page);
  width = height = 0;
  if (!runProgram({"pdfimages", "-f", n, "-l", n, pdf, prefix}, "/dev/null")) return {};
  std::string file = readFile(prefix + "-000.ppm");
  if (file.empty()) file = readFile(prefix + "-000.pgm");
  std::remove((prefix + "-000.ppm").c_str());
  std::remove((prefix + "-000.pgm").c_str());
  std::istringstream in(file);
  std::string magic;
  int most = 0;
  in >> magic >> width >> height >> most;
  in.get();
  const std::string samples = file.substr(size_t(in.tellg()));
  return std::vector<uint8_t>(samples.begin(), samples.end());
}

// The PPD of the test colour printer's CUPS queue (made by lpadmin -m
// everywhere): without one, rastertopwg refuses the margins.
inline const char* colorPPD() { return "/etc/cups/ppd/pressbridge-color.ppd"; }

// A raster document made by CUPS's filters from a PDF; false when they fail.
inline bool cupsRaster(const std::string& pdf, const std::string& type, const std::string& out,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"cupsfilter", "-p", colorPPD(), "-m", type};
  for (const std::string& o : options) argv.push_back("-o"), argv.push_back(o);
  argv.push_back(pdf);
  return runProgram(argv, out);
}

// rastertopdf's own reading of a raster file.
inline bool rastertopdf(const std::string& raster, const std::string& out, const std::string& type) {
  return runProgram({"/usr/lib/cups/filter/rastertopdf", "1", "user", "title", "1", "", raster}, out,
                    {"CONTENT_TYPE=" + type});
}

}  // namespace urftest
