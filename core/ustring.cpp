/*
 * Converts between the system's wide text and UTF-8, and builds the text class on those
 * conversions. Both directions call the Windows function twice, first to measure and then to fill
 * a buffer of that size. Construction and assignment from text set only the wide form; the UTF-8
 * form follows when utf8() is called.
 */
#include "core/ustring.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace pressbridge {

std::string toUTF8(const wchar_t* text) {
  if (!text) return std::string();
  // The length -1 makes the count include the terminating null: "abc" measures 4, an empty text 1,
  // and a failure 0.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::vector<char> buffer(size);
  int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer.data(), size, nullptr, nullptr);
  if (written <= 1) return std::string();
  return std::string(buffer.data(), written - 1);
}

std::wstring fromUTF8(const char* text) {
  if (!text) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::vector<wchar_t> buffer(size);
  int written = MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.data(), size);
  if (written <= 1) return std::wstring();
  return std::wstring(buffer.data(), written - 1);
}

std::wstring fromUTF8(const std::string& text) { return fromUTF8(text.c_str()); }

ustring::ustring(const char* text) : wide(fromUTF8(text)) {}
ustring::ustring(const std::string& text) : wide(fromUTF8(text)) {}
ustring::ustring(const wchar_t* text) : wide(text ? text : L"") {}
ustring::ustring(const std::wstring& text) : wide(text) {}

ustring& ustring::operator=(const wchar_t* text) {
  wide = text ? text : L"";
  return *this;
}

// Converts anew at each call because `wide` is public and may have changed.
const char* ustring::utf8() {
  narrow = toUTF8(wide.c_str());
  return narrow.c_str();
}

bool ustring::equalsIgnoringCase(const wchar_t* text) const {
  return text && wcscasecmp(wide.c_str(), text) == 0;
}

ustring ustring::operator+(const std::wstring& more) const { return ustring(wide + more); }

ustring ustring::operator+(const wchar_t* more) const { return ustring(more ? wide + more : wide); }

}  // namespace pressbridge
