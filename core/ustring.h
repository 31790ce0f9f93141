// Text held in both encodings: wide for the system calls, UTF-8 for the
// network, JSON and SQL.
#pragma once
#include <string>

namespace pressbridge {

// Both give an empty text when the conversion fails or yields nothing.
std::string toUTF8(const wchar_t* text);
std::wstring fromUTF8(const char* text);
std::wstring fromUTF8(const std::string& text);

class ustring {
 public:
  ustring() = default;
  ustring(const char* text);
  ustring(const std::string& text);
  ustring(const wchar_t* text);
  ustring(const std::wstring& text);
  ustring(const ustring&) = default;
  ustring& operator=(const ustring&) = default;
  // Replaces the wide text only; utf8() rewrites the cache.
  ustring& operator=(const wchar_t* text);

  // The UTF-8 form of `wide`, valid until the object changes.
  const char* utf8();
  bool equalsIgnoringCase(const wchar_t* text) const;

  ustring operator+(const std::wstring& more) const;
  ustring operator+(const wchar_t* more) const;

  std::wstring wide;
  std::string narrow;
};

}  // namespace pressbridge
