// Documents for the spooler's tests, made here: PDFs of a paper and page
// count, JPEG and PNG images, and damaged ones; plus a run loop to wait on.
#pragma once
#include <gtest/gtest.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "core/runloop.h"

namespace fixtures {

class folder {
 public:
  explicit folder(const std::string& name) {
    std::string pattern = "/tmp/pb-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
    chmod(path.c_str(), 0755);  // CUPS reads nothing from here, but cups-filters may run as lp
  }
  ~folder() {
    std::error_code e;
    std::filesystem::remove_all(path, e);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline void makePdf(const std::string& path, int pages, double width, double height) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), width, height);
  cairo_t* cr = cairo_create(s);
  for (int i = 0; i < pages; ++i) {
    cairo_rectangle(cr, 36, 36, width / 2, height / 4 + i * 10);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// RGB rows, top first, as a baseline JPEG.
inline void writeJpeg(const std::string& path, const std::vector<unsigned char>& pixels, int width, int height,
                      int quality) {
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&pixels[size_t(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(f);
}

inline void makeJpeg(const std::string& path, int width, int height, int quality = 85) {
  std::vector<unsigned char> pixels(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(size_t(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = 128;
    }
  writeJpeg(path, pixels, width, height, quality);
}

inline void makePng(const std::string& path, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(size_t(width) * height * 4, 200);
  for (size_t i = 3; i < pixels.size(); i += 8) pixels[i] = 100;  // some transparency
  png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
}

// The colours of a marked image: its field, and a square in each corner.
struct rgb {
  unsigned char r, g, b;
};
inline constexpr rgb markField{255, 0, 0};
inline constexpr rgb markCorners[4] = {{0, 200, 0}, {0, 0, 255}, {0, 0, 0}, {255, 200, 0}};  // TL, TR, BL, BR

// A red image with a square of its own colour in each corner (an eighth of
// the shorter side), as PNG or JPEG: a page that shows all four holds the
// whole image.
inline void makeMarkedImage(const std::string& path, int width, int height, bool jpeg) {
  std::vector<unsigned char> pixels(size_t(width) * height * 3);
  const int square = std::min(width, height) / 8;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      rgb c = markField;
      const bool left = x < square, right = x >= width - square, top = y < square, bottom = y >= height - square;
      if (top && left) c = markCorners[0];
      if (top && right) c = markCorners[1];
      if (bottom && left) c = markCorners[2];
      if (bottom && right) c = markCorners[3];
      unsigned char* p = &pixels[(size_t(y) * width + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  if (!jpeg) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
    return;
  }
  writeJpeg(path, pixels, width, height, 95);
}

// What a PDF's first page shows of a marked image (rendered small with
// pdftoppm): which corner colours, in markCorners order, and how much of
// the page's width and height the image covers.
struct imageOnPage {
  std::vector<bool> corners = std::vector<bool>(4, false);
  double width = 0, height = 0;  // fractions of the page's
};

inline imageOnPage renderedImage(const std::string& pdf) {
  imageOnPage shown;
  const std::string stem = pdf + "-corners";
  if (std::system(("pdftoppm -r 24 -f 1 -l 1 -singlefile '" + pdf + "' '" + stem + "' 2>/dev/null").c_str()) != 0)
    return shown;
  std::ifstream in(stem + ".ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  std::vector<unsigned char> pixels(size_t(width) * height * 3);
  in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
  std::remove((stem + ".ppm").c_str());
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &pixels[(size_t(y) * width + x) * 3];
      if (p[0] > 230 && p[1] > 230 && p[2] > 230) continue;  // paper
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      for (int c = 0; c < 4; ++c)
        if (std::abs(p[0] - markCorners[c].r) < 50 && std::abs(p[1] - markCorners[c].g) < 50 &&
            std::abs(p[2] - markCorners[c].b) < 50)
          shown.corners[size_t(c)] = true;
    }
  if (right >= left && width > 0 && height > 0) {
    shown.width = double(right - left + 1) / width;
    shown.height = double(bottom - top + 1) / height;
  }
  return shown;
}

// The first part of a file only.
inline void truncateFile(const std::string& path, double keep) {
  std::filesystem::resize_file(path, static_cast<uintmax_t>(std::filesystem::file_size(path) * keep));
}

inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Turns the run loop until the condition holds or the time is up.
inline bool runUntil(const std::function<bool()>& condition, int milliseconds = 60000) {
  for (int waited = 0; !condition(); waited += 50) {
    if (waited >= milliseconds) return false;
    pressbridge::runloop::instance()->run(50);
  }
  return true;
}

}  // namespace fixtures
