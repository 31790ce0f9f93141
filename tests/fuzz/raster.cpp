// Any bytes as a URF or PWG raster document (PB_FUZZ_RASTER picks which at
// build time): the decoders must refuse or convert it within small bounds,
// never read or write outside a line, and a converted one is a PDF.
#include <stdlib.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include "airprint/urf.h"
#include "core/log.h"

namespace {

namespace airprint = pressbridge::airprint;

std::string document;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-fuzz-raster-XXXXXX";
  document = std::string(mkdtemp(pattern.data())) + "/doc";
  pressbridge::log::setLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(document, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // Small enough that every input takes milliseconds.
  airprint::rasterLimits limits;
  limits.maxPagePixels = 1 << 20;
  limits.maxDocumentPixels = 4 << 20;
  limits.maxPages = 16;
  const airprint::conversionResult result =
      airprint::rasterToPDF(PB_FUZZ_RASTER, document, airprint::pageSize{612, 792}, limits);
  if (result == airprint::conversionResult::converted) {
    char head[8] = {};
    std::ifstream in(document, std::ios::binary);
    in.read(head, 5);
    if (std::memcmp(head, "%PDF-", 5) != 0) abort();
  } else {
    std::ifstream in(document, std::ios::binary | std::ios::ate);
    if (size_t(in.tellg()) != size) abort();  // a refused document stays as it was
  }
  return 0;
}
