// Raster documents (URF and PWG raster) rewritten as PDF, since the printing
// path takes PDF: one conversion at a time on a worker thread, because a
// phone's 600 dpi page takes seconds, and every size checked before use
// because all of them come from the peer.
#pragma once
#include <chrono>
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

// What one document may cost. The pages stream through one line at a time,
// so memory stays flat; these bound the time and the disk a document takes.
struct rasterLimits {
  // 11x17 inches at 600 dpi is 6600 x 10200.
  uint32_t maxSide = 20000;
  // 13x19 inches at 600 dpi is 89 megapixels.
  uint64_t maxPagePixels = 100'000'000;
  // Sixty Letter pages at 600 dpi, two hundred and forty at 300.
  uint64_t maxDocumentPixels = 2'000'000'000;
  int maxPages = 1000;
  std::chrono::seconds maxTime{300};
  // The free disk the PDF must leave, looked at for each megabyte it
  // grows; convertInTurn adds what uploads have reserved.
  uint64_t minFreeDiskBytes = 64ull * 1024 * 1024;
};

// Documents waiting for the converter (the running one included); further
// ones are refused as busy.
constexpr size_t maxWaitingConversions = 8;

enum class conversionResult {
  converted,
  unreadable,  // not a raster document, damaged, or without a page
  tooLarge,    // past a bound of rasterLimits, or of the free disk
};

// The page size of a job's media: the built-in sizes by type, any other by
// its width and height, A4 without media.
pageSize pageSizeOf(const model::media_ptr& media);

// Reads the raster file at `path` and writes the PDF over it, every page of
// `size` with its raster over the whole page (or, when the raster's shape by
// its own resolutions is another, as large as fits and centred); the backs
// of a two-sided long-edge URF are turned upright. Logged, with the file
// left as it was, when the document is refused or cannot be read. Any
// thread.
conversionResult rasterToPDF(rasterFormat format, const std::string& path, pageSize size,
                             const rasterLimits& limits = rasterLimits());

// The same from the descriptor `input` into `output` (an empty file),
// for a converter that is given descriptors and no folder; on failure the
// output holds a part and is the caller's to discard.
conversionResult rasterToPDF(rasterFormat format, int input, int output, pageSize size,
                             const rasterLimits& limits = rasterLimits());

// Where a conversion reads and writes: a path (read, then replaced), or
// two descriptors.
struct rasterFiles {
  std::string path;
  int input = -1;
  int output = -1;
};

typedef std::function<void(conversionResult result)> conversion_callback;

// rasterToPDF on a worker thread, after the conversions queued before it;
// `done` runs on the run-loop thread, never before this returns. False,
// and `done` is dropped, when maxWaitingConversions are already waiting.
// Run-loop thread only.
bool convertInTurn(rasterFormat format, const std::string& path, pageSize size, conversion_callback done);

}  // namespace airprint
}  // namespace pressbridge
