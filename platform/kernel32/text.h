// Text helpers for the layer's own modules: UTF-8 <-> wide (UTF-32) with
// the same rules as MultiByteToWideChar/WideCharToMultiByte with flags 0
// (malformed input becomes U+FFFD), and wide paths as Linux paths.
#pragma once
#include <windef.h>
#include <string>

namespace pb {

std::string toUtf8(const wchar_t* text, size_t length);
inline std::string toUtf8(const std::wstring& text) { return toUtf8(text.data(), text.size()); }
std::string toUtf8(const wchar_t* text);  // null gives ""
std::wstring fromUtf8(const char* text, size_t length);
inline std::wstring fromUtf8(const std::string& text) { return fromUtf8(text.data(), text.size()); }
std::wstring fromUtf8(const char* text);  // null gives ""

// A path given to a file call: UTF-8, with '\' read as a separator like '/'
// so that Windows-shaped path building works.
std::string nativePath(const wchar_t* path);
std::string nativePath(std::string path);  // the same for a UTF-8 path

}  // namespace pb
