// IPP messages written byte by byte, for requests no client library would
// send (or sends in its own way).
#pragma once
#include <string>

namespace ipptest {

// One attribute: value tag, name length and name, value length and value.
inline std::string ippAttribute(unsigned char tag, const std::string& name, const std::string& value) {
  std::string a(1, static_cast<char>(tag));
  a += static_cast<char>(name.size() >> 8);
  a += static_cast<char>(name.size() & 0xff);
  a += name;
  a += static_cast<char>(value.size() >> 8);
  a += static_cast<char>(value.size() & 0xff);
  return a + value;
}

}  // namespace ipptest
