// Any text as a request target: parsing, the query lookup and escaping
// must neither crash nor write past what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "core/uri.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool hexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pressbridge::uri target;
  target.parse(text);
  if (target.text != text) abort();
  for (const auto& parameter : target.parameters)
    if (&target.query(parameter.first) == &target.query("\x01never a parameter name")) abort();
  // Parsing again appends; it must not break either.
  target.parse(text);

  // Every byte but the unreserved ones becomes %XX, so the result is fully
  // determined by the input up to its first NUL.
  const std::string escaped = pressbridge::uri::escape(text.c_str());
  const size_t length = strlen(text.c_str());
  size_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (unreserved(c)) {
      if (at >= escaped.size() || static_cast<unsigned char>(escaped[at]) != c) abort();
      at += 1;
    } else {
      if (at + 3 > escaped.size() || escaped[at] != '%' || !hexDigit(escaped[at + 1]) || !hexDigit(escaped[at + 2]))
        abort();
      if (std::strtoul(escaped.substr(at + 1, 2).c_str(), nullptr, 16) != c) abort();
      at += 3;
    }
  }
  if (at != escaped.size()) abort();
  return 0;
}
