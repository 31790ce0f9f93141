// JPEG frame headers and the PNG header read by offset, bounded in how far
// they look.
#include "airprint/spooler/renderer/image_size.h"

#include <unistd.h>

namespace pressbridge {
namespace imagesize {

namespace {

// Markers before the frame header: a camera's thumbnails and tables fit.
constexpr off_t maxHeaderSearch = 4 * 1024 * 1024;

bool readAt(int fd, off_t at, unsigned char* into, size_t n) {
  return pread(fd, into, n, at) == ssize_t(n);
}

unsigned big16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }
uint32_t big32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

dimensions of(int fd) {
  dimensions d;
  unsigned char head[24];
  if (!readAt(fd, 0, head, sizeof head)) return d;
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  bool isPng = true;
  for (int i = 0; i < 8; ++i) isPng = isPng && head[i] == png[i];
  if (isPng) {
    d.width = big32(head + 16), d.height = big32(head + 20);
    return d;
  }
  if (head[0] != 0xFF || head[1] != 0xD8) return d;
  off_t at = 2;
  while (at < maxHeaderSearch) {
    unsigned char marker[9];
    if (!readAt(fd, at, marker, 4)) return d;
    if (marker[0] != 0xFF) return d;
    if (marker[1] == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const unsigned code = marker[1];
    if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7) || code == 0x01) {
      at += 2;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return d;  // no frame before the image data
    const unsigned length = big16(marker + 2);
    // Every start of frame but the Huffman, arithmetic-table and DNL markers.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (!readAt(fd, at + 4, marker, 5)) return d;
      d.height = big16(marker + 1), d.width = big16(marker + 3);
      return d;
    }
    if (length < 2) return d;
    at += 2 + off_t(length);
  }
  return d;
}

}  // namespace imagesize
}  // namespace pressbridge
