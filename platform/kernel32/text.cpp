// MultiByteToWideChar and WideCharToMultiByte for UTF-8 (CP_ACP and CP_OEMCP
// are UTF-8 here). Wide text is UTF-32; a UTF-16 surrogate pair in it is
// read as the one character it stands for.
#include <windows.h>
#include <cstring>
#include <cwchar>
#include "kernel32/text.h"

namespace {

// Converts between UTF-8 and wide text one character at a time, through its code point. decode and
// nextWide read a character, flag malformed input and put U+FFFD in its place; encode writes the
// UTF-8 form. The two Windows calls loop over these with checks on arguments, flags and buffer
// size, while the pb helpers run the same loops into growing strings and drop the malformed flag.
// The loops advance by the count the reader returns, so it must never be 0.
constexpr char32_t replacement = 0xFFFD;

bool knownCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP || codePage == CP_OEMCP; }

// Decodes one character at s[0..n); returns the bytes used (at least 1) and
// sets ok false for a malformed sequence, which then counts as one U+FFFD for
// its longest valid beginning (the Unicode recommendation, as Windows does).
size_t decode(const unsigned char* s, size_t n, char32_t& c, bool& ok) {
  unsigned char b = s[0];
  ok = true;
  if (b < 0x80) {
    c = b;
    return 1;
  }
  size_t length;
  // Bounds for the second byte alone: some lead bytes narrow them, so that a bad sequence is
  // refused there. Later bytes take the full range 0x80 to 0xBF.
  unsigned char low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the malformed
  // case.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;   // overlong
    if (b == 0xED) high = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;   // overlong
    if (b == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ok = false;
    c = replacement;
    return 1;
  }
  for (size_t i = 1; i < length; ++i) {
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= n || s[i] < lo || s[i] > hi) {
      ok = false;
      c = replacement;
      // The offending byte is not consumed and is read next as a new start: E2 82 41 returns 2
      // with one U+FFFD, then 41 gives 'A'.
      return i;
    }
    // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (s[i] & 0x3F);
  }
  return length;
}

// Reads one character of wide text; ok false for a lone surrogate or a value
// outside Unicode.
size_t nextWide(const wchar_t* s, size_t n, char32_t& c, bool& ok) {
  uint32_t u = uint32_t(s[0]);
  ok = true;
  if (u >= 0xD800 && u <= 0xDBFF && n > 1 && uint32_t(s[1]) >= 0xDC00 && uint32_t(s[1]) <= 0xDFFF) {
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    c = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
    return 2;
  }
  if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
    ok = false;
    c = replacement;
    return 1;
  }
  c = u;
  return 1;
}

// Needs room for 4 bytes in out, and a c that nextWide has already limited to 0x10FFFF with no
// surrogates, since nothing is checked here.
size_t encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | (c >> 6));
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | (c >> 12));
    out[1] = char(0x80 | ((c >> 6) & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (c >> 18));
  out[1] = char(0x80 | ((c >> 12) & 0x3F));
  out[2] = char(0x80 | ((c >> 6) & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetLength) {
  if (!knownCodePage(codePage) || !source || sourceLength == 0 || sourceLength < -1 || targetLength < 0 ||
      (!target && targetLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~DWORD(MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminating zero is converted and counted too. With an explicit length, the output
  // is terminated only if the input range held a zero.
  size_t n = sourceLength == -1 ? strlen(source) + 1 : size_t(sourceLength);
  auto s = reinterpret_cast<const unsigned char*>(source);
  size_t produced = 0;
  for (size_t i = 0; i < n;) {
    char32_t c;
    bool ok;
    i += decode(s + i, n - i, c, ok);
    if (!ok && (flags & MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    // A targetLength of 0 writes nothing and only counts, so a caller can ask for the size first.
    if (targetLength != 0) {
      if (produced >= size_t(targetLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      target[produced] = wchar_t(c);
    }
    ++produced;
  }
  if (produced > size_t(INT32_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  return int(produced);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target, int targetLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!knownCodePage(codePage) || !source || sourceLength == 0 || sourceLength < -1 || targetLength < 0 ||
      (!target && targetLength != 0) || (codePage == CP_UTF8 && (defaultChar || usedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~DWORD(WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  size_t n = sourceLength == -1 ? wcslen(source) + 1 : size_t(sourceLength);
  size_t produced = 0;
  for (size_t i = 0; i < n;) {
    char32_t c;
    bool ok;
    i += nextWide(source + i, n - i, c, ok);
    if (!ok && (flags & WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    char bytes[4];
    size_t length = encode(c, bytes);
    if (targetLength != 0) {
      // Tests the whole character before copying, so none is split at the end of the buffer; the
      // characters before it have already been written when this fails.
      if (produced + length > size_t(targetLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      memcpy(target + produced, bytes, length);
    }
    produced += length;
  }
  if (produced > size_t(INT32_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  return int(produced);
}

namespace pb {

std::string toUtf8(const wchar_t* text, size_t length) {
  std::string out;
  // Only a starting size: a wide character can take up to 4 bytes, and the string then grows.
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    char32_t c;
    bool ok;
    i += nextWide(text + i, length - i, c, ok);
    char bytes[4];
    out.append(bytes, encode(c, bytes));
  }
  return out;
}

std::string toUtf8(const wchar_t* text) { return text ? toUtf8(text, wcslen(text)) : std::string(); }

std::wstring fromUtf8(const char* text, size_t length) {
  std::wstring out;
  // Enough for the whole result, as each character uses at least one byte.
  out.reserve(length);
  auto s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    char32_t c;
    bool ok;
    i += decode(s + i, length - i, c, ok);
    out.push_back(wchar_t(c));
  }
  return out;
}

std::wstring fromUtf8(const char* text) { return text ? fromUtf8(text, strlen(text)) : std::wstring(); }

std::string nativePath(const wchar_t* path) { return nativePath(toUtf8(path)); }

std::string nativePath(std::string path) {
  for (char& c : path) {
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so this comparison cannot match
    // inside one.
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace pb
