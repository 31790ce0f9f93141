// Small images written with libjpeg and libpng for the tests that print or
// read images: every JPEG from one recipe (a JPEG whose EXIF block carries
// an orientation, a photo with a dark mark in its stored top left corner,
// ink (CMYK, YCCK) JPEGs, progressive ones), and 16-bit PNGs without colour
// information, each of one flat colour.
#pragma once
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace testimages {

// The APP1 body of an EXIF block holding only IFD0's Orientation.
inline std::string exifOrientation(int orientation, bool bigEndian) {
  std::string b = std::string("Exif\0\0", 6);
  auto put16 = [&](unsigned v) {
    if (bigEndian) b += char(v >> 8), b += char(v);
    else b += char(v), b += char(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    if (bigEndian) put16(v >> 16), put16(v & 0xFFFF);
    else put16(v & 0xFFFF), put16(v >> 16);
  };
  b += bigEndian ? "MM" : "II";
  put16(42);
  put32(8);       // IFD0 right after the header
  put16(1);       // one entry
  put16(0x0112);  // Orientation
  put16(3);       // SHORT
  put32(1);       // one value, kept in the entry
  put16(unsigned(orientation));
  put16(0);
  put32(0);  // no next IFD
  return b;
}

struct JpegRecipe {
  int width = 64, height = 48;
  J_COLOR_SPACE input = JCS_RGB;       // what `pixel` gives: JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // the file's colour space (JCS_YCCK for
                                       // ink); default as libjpeg picks
  bool adobeMarker = true;             // for ink: written with the Adobe marker
  std::string app1;                    // an APP1 body (EXIF), when not empty
  int quality = 95;
  bool progressive = false;
  bool optimizeCoding = false;  // short tables, so that the data starts early
  // Components of the pixel at (x, y), as many as `input` has.
  std::function<void(int x, int y, unsigned char* out)> pixel;
};

inline std::string jpeg(const JpegRecipe& recipe) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(recipe.width);
  info.image_height = JDIMENSION(recipe.height);
  info.input_components = recipe.input == JCS_GRAYSCALE ? 1 : recipe.input == JCS_CMYK ? 4 : 3;
  info.in_color_space = recipe.input;
  jpeg_set_defaults(&info);
  if (recipe.stored != JCS_UNKNOWN) jpeg_set_colorspace(&info, recipe.stored);
  if (recipe.input == JCS_CMYK) info.write_Adobe_marker = recipe.adobeMarker ? TRUE : FALSE;
  jpeg_set_quality(&info, recipe.quality, TRUE);
  if (recipe.progressive) jpeg_simple_progression(&info);
  info.optimize_coding = recipe.optimizeCoding ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  if (!recipe.app1.empty())
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(recipe.app1.data()),
                      unsigned(recipe.app1.size()));
  std::vector<unsigned char> row(size_t(recipe.width) * info.input_components);
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < recipe.width; ++x)
      recipe.pixel(x, int(info.next_scanline), &row[size_t(x) * info.input_components]);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A light photo with a dark square of a quarter of its shorter side in one
// of its stored corners (0 top left, 1 top right, 2 bottom left, 3 bottom
// right).
inline std::string markedJpeg(int width, int height, const std::string& app1, int corner = 0) {
  JpegRecipe recipe;
  recipe.width = width, recipe.height = height, recipe.app1 = app1;
  const int mark = std::min(width, height) / 4;
  recipe.pixel = [=](int x, int y, unsigned char* out) {
    const bool inX = corner & 1 ? x >= width - mark : x < mark;
    const bool inY = corner & 2 ? y >= height - mark : y < mark;
    const unsigned char v = inX && inY ? 20 : 230;
    out[0] = out[1] = out[2] = v;
  };
  return jpeg(recipe);
}

// A scene as a camera takes it, of any size: soft light over the frame, a
// dark block in its top left, a bright disc and a striped band lower down,
// and sensor grain; never near white, so that its edges show on paper.
inline void cameraPixel(int x, int y, int width, int height, unsigned char* rgb) {
  const double u = double(x) / width, v = double(y) / height;
  double c[3] = {110 + 60 * std::sin(6 * u + 2 * v), 100 + 50 * std::sin(4 * v - 3 * u + 1),
                 120 + 50 * std::cos(5 * (u + v))};
  if (u < 0.25 && v < 0.2) c[0] = 40, c[1] = 35, c[2] = 30;
  if (std::hypot((u - 0.7) * width, (v - 0.65) * height) < 0.12 * std::min(width, height))
    c[0] = 225, c[1] = 215, c[2] = 170;
  if (v > 0.8 && v < 0.9 && (x * 40 / width) % 2 == 0) c[0] = 190, c[1] = 30, c[2] = 40;
  for (int k = 0; k < 3; ++k) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(k) * 83492791u;
    h = (h ^ (h >> 13)) * 1274126177u;
    rgb[k] = static_cast<unsigned char>(std::clamp(c[k] + double(int((h >> 16) % 13) - 6), 0.0, 255.0));
  }
}

inline std::string cameraJpeg(int width, int height) {
  JpegRecipe recipe;
  recipe.width = width, recipe.height = height, recipe.quality = 90;
  recipe.pixel = [=](int x, int y, unsigned char* out) { cameraPixel(x, y, width, height, out); };
  return jpeg(recipe);
}

// A 16-bit PNG of one sample value in every component, with no gAMA, sRGB,
// cHRM or iCCP chunk.
inline std::string png16(int width, int height, bool color, uint16_t value) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 16, color ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int components = color ? 3 : 1;
  std::vector<unsigned char> row(size_t(width) * components * 2);
  for (size_t i = 0; i < row.size(); i += 2) row[i] = char(value >> 8), row[i + 1] = char(value & 0xFF);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace testimages
