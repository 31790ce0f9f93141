// Raster documents (URF and PWG raster) rewritten as PDF, since the printing
// path takes PDF: one conversion at a time on a worker thread, because a
// phone's 600 dpi page takes seconds, and every size checked before use
// because all of them come from the peer.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "data/media.h"

namespace pressbridge {
namespace airprint {

enum class rasterFormat { urf, pwg };

// A PDF page size in points.
struct pageSize {
  double width;
  double height;
};

// What one document may make the service hold.
struct rasterLimits {
  // 11x17 inches at 600 dpi is 6600 x 10200.
  static constexpr uint32_t maxSide = 20000;
  static constexpr uint64_t maxPageBytes = 400ull * 1024 * 1024;
  // Twenty colour Letter pages at 600 dpi just pass.
  static constexpr uint64_t maxDocumentBytes = 2048ull * 1024 * 1024;
  static constexpr int maxPages = 1000;
};

// The page size of a job's media: the built-in sizes by type, any other by
// its width and height, A4 without media.
pageSize pageSizeOf(const model::media_ptr& media);

// Reads the raster file at `path` and writes the PDF over it, every page
// stretched over `size`. False, logged, with the file left as it was, when
// the document is refused or cannot be read. Any thread.
bool rasterToPDF(rasterFormat format, const std::string& path, pageSize size);

typedef std::function<void(bool converted)> conversion_callback;

// rasterToPDF on a worker thread, after the conversions queued before it;
// `done` runs on the run-loop thread, never before this returns. Run-loop
// thread only.
void convertInTurn(rasterFormat format, const std::string& path, pageSize size, conversion_callback done);

}  // namespace airprint
}  // namespace pressbridge
