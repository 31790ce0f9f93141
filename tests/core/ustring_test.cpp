/*
 * Checks the conversions between wide text and UTF-8, and the ustring type that holds both forms.
 * The wide member is the text itself, and narrow stays empty until utf8() fills it from wide. The
 * tests read narrow directly to see when that happens and whether a copy or a joined text carries
 * it along.
 */
#include "core/ustring.h"

#include <gtest/gtest.h>

using pressbridge::fromUTF8;
using pressbridge::toUTF8;
using pressbridge::ustring;

TEST(ustring, convertsBothWays) {
  struct {
    const wchar_t* wide;
    const char* utf8;
  } cases[] = {
      {L"", ""},
      {L"Printer 1", "Printer 1"},
      {L"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
      {L"\u20ac", "\xe2\x82\xac"},
      {L"\ue14e", "\xee\x85\x8e"},
      {L"\U0001F5A8", "\xf0\x9f\x96\xa8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUTF8(c.wide), c.utf8) << c.utf8;
    EXPECT_EQ(fromUTF8(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(fromUTF8(std::string(c.utf8)), c.wide) << c.utf8;
  }
  EXPECT_EQ(toUTF8(nullptr), "");
  EXPECT_EQ(fromUTF8(static_cast<const char*>(nullptr)), L"");
}

TEST(ustring, invalidUTF8StillGivesTheValidParts) {
  // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte that z is not. Only the ends
  // are checked, leaving open what replaces the bad bytes.
  std::wstring text = fromUTF8("a\xff\xc3z");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), L'a');
  EXPECT_EQ(text.back(), L'z');
}

TEST(ustring, utf8FollowsTheWideTextAfterAssignment) {
  ustring text("caf\xc3\xa9");
  EXPECT_EQ(text.wide, L"caf\u00e9");
  EXPECT_TRUE(text.narrow.empty());
  EXPECT_STREQ(text.utf8(), "caf\xc3\xa9");

  text = L"na\u00efve";
  EXPECT_STREQ(text.utf8(), "na\xc3\xafve");
  EXPECT_EQ(text.narrow, "na\xc3\xafve");

  // Writing to the member bypasses assignment while narrow still holds the previous text, so
  // utf8() must convert again rather than reuse it.
  text.wide = L"x";
  EXPECT_STREQ(text.utf8(), "x");
}

TEST(ustring, copyKeepsBothHalves) {
  ustring a(L"abc");
  a.utf8();
  ustring b;
  b = a;
  EXPECT_EQ(b.wide, L"abc");
  EXPECT_EQ(b.narrow, "abc");
}

TEST(ustring, equalsIgnoringCase) {
  struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"Guest", L"guest", true},
      {L"GUEST", L"guest", true},
      {L"guest", L"guests", false},
      {L"", L"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ustring(c.a).equalsIgnoringCase(c.b), c.equal) << ustring(c.a).utf8();
  EXPECT_FALSE(ustring(L"x").equalsIgnoringCase(nullptr));
}

TEST(ustring, joiningMakesANewText) {
  ustring folder(L"/var/lib");
  // Fills narrow first, so that a joined text which wrongly took it over would show.
  folder.utf8();
  ustring joined = folder + L"/PressbridgeService";
  EXPECT_EQ(joined.wide, L"/var/lib/PressbridgeService");
  EXPECT_TRUE(joined.narrow.empty());
  EXPECT_EQ((folder + std::wstring(L"/x")).wide, L"/var/lib/x");
  EXPECT_EQ(folder.wide, L"/var/lib");
}
