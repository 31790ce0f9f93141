/*
 * Checks conversion between UTF-8 bytes and wide text in both directions. Most conversions go
 * through two helpers that first ask for the size and then convert into a buffer of just that
 * size, while the tests of sizes, buffers and arguments call the functions directly. Wide
 * characters are 32 bits here, so a character above U+FFFF takes one of them and not a surrogate
 * pair. Malformed input becomes U+FFFD unless a flag asks for an error.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace {

// The two-call protocol: ask for the size, then convert.
std::wstring widen(const std::string& bytes, DWORD flags = 0, UINT codePage = CP_UTF8) {
  // The length is passed explicitly, so embedded nulls are converted too and no terminator is
  // counted.
  int size = MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), nullptr, 0);
  // A size of 0 means failure. Empty input ends here as well, because a length of 0 is refused.
  if (size == 0) return L"<fail>";
  std::wstring out(size_t(size), L'\0');
  EXPECT_EQ(MultiByteToWideChar(codePage, flags, bytes.data(), int(bytes.size()), out.data(), size), size);
  return out;
}

// The reverse of widen, with the same two calls. The last two arguments stay null, because UTF-8
// refuses a default character.
std::string narrow(const std::wstring& text, DWORD flags = 0) {
  int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (size == 0) return "<fail>";
  std::string out(size_t(size), '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, text.data(), int(text.size()), out.data(), size, nullptr, nullptr), size);
  return out;
}

}  // namespace

TEST(Text, SizeProtocolCountsTheTerminatorOnlyWithMinusOne) {
  // "h\u00e9llo" is 6 bytes and 5 characters.
  const char* utf8 = "h\xC3\xA9llo";
  // With -1 the input runs to its terminator, which is converted and counted: 5 characters + 1 =
  // 6. With the length 6 given, the result is 5.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), 6);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, 6, nullptr, 0), 5);
  wchar_t wide[6];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 6), 6);
  EXPECT_STREQ(wide, L"h\u00e9llo");

  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9llo", -1, nullptr, 0, nullptr, nullptr), 7);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9llo", 5, nullptr, 0, nullptr, nullptr), 6);
  char bytes[7];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"h\u00e9llo", -1, bytes, 7, nullptr, nullptr), 7);
  EXPECT_STREQ(bytes, utf8);
}

TEST(Text, TooSmallBufferFails) {
  // "hello" with its terminator needs 6 places, one more than there are.
  wchar_t wide[5];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", -1, wide, 5), 0);  // no room for the terminator
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  char bytes[2];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00e9", 1, bytes, 1, nullptr, nullptr), 0);  // half a character
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Text, BadArgumentsFail) {
  // Four places are enough for "x" and its terminator, so a failure comes from the argument being
  // tested and not from the size.
  wchar_t wide[4];
  char bytes[4];
  BOOL used;
  struct Case {
    const char* name;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "x", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null output with a size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "x", -1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, "x", -1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"unknown flags", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "x", -1, wide, 4); }, ERROR_INVALID_FLAGS},
      {"wide empty input", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"x", 0, bytes, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, L"x", -1, bytes, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"used-default with UTF-8",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, L"x", -1, bytes, 4, nullptr, &used); }, ERROR_INVALID_PARAMETER},
      {"wide unknown flags",
       [&] { return WideCharToMultiByte(CP_UTF8, 0x400, L"x", -1, bytes, 4, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a code left by the case before cannot pass.
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(Text, Utf8ToWide) {
  // Replacement goes by the longest start of a valid sequence. F0 9F 98 is such a start, so its
  // three bytes give one U+FFFD and the "z" after it survives. ED cannot be followed by A0, nor F4
  // by 90, and C0 begins nothing valid, so in those cases each byte gives its own U+FFFD.
  struct Case {
    const char* name;
    std::string in;
    std::wstring out;
  } cases[] = {
      {"ascii", "abc", L"abc"},
      {"two bytes", "\xC3\xA9", L"\u00e9"},
      {"three bytes", "\xE2\x82\xAC", L"\u20ac"},
      {"four bytes are one wchar_t", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
      {"embedded null kept", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"cut sequence", "a\xC3", L"a\ufffd"},
      {"cut four-byte sequence", "\xF0\x9F\x98z", L"\ufffdz"},
      {"overlong slash", "\xC0\xAF", L"\ufffd\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", L"\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
      {"stray continuation", "\x80x", L"\ufffdx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(widen(c.in), c.out);
    EXPECT_EQ(widen(c.in, 0, CP_ACP), c.out);  // the ANSI code page is UTF-8 here
  }
}

TEST(Text, InvalidUtf8FailsOnlyWhenAskedTo) {
  SetLastError(0);
  // The size query already fails, before there is an output buffer.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(widen("\xC3\xA9", MB_ERR_INVALID_CHARS), L"\u00e9");
}

TEST(Text, WideToUtf8) {
  // A surrogate pair is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
  // surrogate alone, or a value above 0x10FFFF, becomes EF BF BD, the bytes of U+FFFD. The
  // expected text with "b" is split in two literals, because the hex escape would take in the "b".
  struct Case {
    const char* name;
    std::wstring in;
    std::string out;
  } cases[] = {
      {"ascii", L"abc", "abc"},
      {"two bytes", L"\u00e9", "\xC3\xA9"},
      {"four bytes", std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
      {"UTF-16 pair read as one character", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
      {"lone surrogate", std::wstring{L'a', wchar_t(0xD800), L'b'}, "a\xEF\xBF\xBD" "b"},
      {"beyond Unicode", std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(narrow(c.in), c.out);
  }
  SetLastError(0);
  // A low surrogate with no high one before it.
  std::wstring lone{wchar_t(0xDC00)};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 1, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
}
