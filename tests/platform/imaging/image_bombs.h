// Small image files whose headers claim far more pixels than they hold,
// made from a real small image with its size fields rewritten: the shape of
// a decompression bomb, for the image readers' tests and fuzz seeds.
#pragma once
#include <zlib.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <png.h>
#include "platform/imaging/test_images.h"

namespace imagebombs {

// A gray baseline JPEG of noise, with optimized tables so the headers are
// short and the data starts early.
inline std::string smallJpeg(int width, int height) {
  testimages::JpegRecipe recipe;
  recipe.width = width, recipe.height = height;
  recipe.input = JCS_GRAYSCALE;
  recipe.quality = 75;
  recipe.optimizeCoding = true;
  auto seed = std::make_shared<uint32_t>(7);
  recipe.pixel = [seed](int, int, unsigned char* out) {
    *out = static_cast<unsigned char>((*seed = *seed * 1103515245 + 12345) >> 16);
  };
  return testimages::jpeg(recipe);
}

// `jpeg` with the frame header's size set to width x height, cut to `keep`
// bytes (0: whole).
inline std::string jpegClaiming(const std::string& jpeg, uint16_t width, uint16_t height, size_t keep = 0) {
  std::string out = jpeg;
  // SOF0: FF C0, length (2), precision (1), height (2), width (2).
  const size_t sof = out.find("\xFF\xC0", 2);
  if (sof == std::string::npos) return {};
  out[sof + 5] = char(height >> 8), out[sof + 6] = char(height);
  out[sof + 7] = char(width >> 8), out[sof + 8] = char(width);
  if (keep && keep < out.size()) out.resize(keep);
  return out;
}

inline std::string smallPng(int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(size_t(width) * height, 90);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// `png` with its IHDR's size set to width x height, its checksum made good
// again so that only the size is wrong.
inline std::string pngClaiming(const std::string& png, uint32_t width, uint32_t height) {
  std::string out = png;
  // Signature (8), IHDR length (4), "IHDR" at 12, width at 16, height at 20,
  // 5 more bytes of the header, the checksum at 29.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char(v >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  put32(29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + 12), 17)));
  return out;
}

}  // namespace imagebombs
