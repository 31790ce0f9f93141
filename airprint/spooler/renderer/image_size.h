// An image's size from its header alone (JPEG or PNG), so that the
// renderer refuses one past its pixel bound before any decoder runs.
#pragma once
#include <cstdint>

namespace pressbridge {
namespace imagesize {

struct dimensions {
  uint64_t width = 0, height = 0;  // 0 when the header does not say
};

// Reads the header of the file open on `fd` (from its start, by offset:
// the descriptor's position is not moved).
dimensions of(int fd);

}  // namespace imagesize
}  // namespace pressbridge
