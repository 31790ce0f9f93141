/*
 * Checks the small helpers for bounded formatting, Base64, CRC-32, UUID text and host names.
 * Results fixed by their input are compared with exact values. Generated UUIDs are checked for
 * shape and distinctness, and host names, which depend on the machine, for how they relate to each
 * other.
 */
#include "core/utility.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

using namespace pressbridge;

TEST(format, cutsWhatDoesNotFitAndAlwaysEndsTheText) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  // The result is the uncut length: "abcdef-42" has 9 characters, but 8 bytes hold only 7 and the
  // terminator.
  EXPECT_EQ(format(buffer, sizeof buffer, "%s-%d", "abcdef", 42), 9);
  EXPECT_STREQ(buffer, "abcdef-");

  EXPECT_EQ(format(buffer, sizeof buffer, "%d", 7), 1);
  EXPECT_STREQ(buffer, "7");

  char one[1] = {'x'};
  format(one, sizeof one, "abc");
  EXPECT_EQ(one[0], '\0');
}

// Characters outside the alphabet are skipped, and padding may be missing or excessive. Each
// character carries 6 bits and only whole bytes come out: "TQ" has 12 bits and gives "M", while
// "T" has too few.
TEST(base64Decode, decodesFromTable) {
  struct {
    const char* text;
    // A std::string with an explicit length can hold the zero bytes that "AAAA" decodes to.
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},
      {"T", ""},
      {"TWFu\r\n", "Man"},
      {"TWFu====", "Man"},
      {"dXNlcjpwYXNz", "user:pass"},
      {"dXNl cjpw\nYXNz", "user:pass"},
      {"\xc3\xa9TWFu\xff", "Man"},
      {"=!*-_\x80", ""},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string("\0\0\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(crc32, isTheIEEECrc) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32Table()[1], 0x77073096u);
  EXPECT_EQ(crc32Table(), crc32Table());
}

static void expectUUIDShape(const std::string& text) {
  // The 36 characters are 32 lower-case hex digits and 4 hyphens. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(text.size(), 36u) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(text[i], '-') << text;
    else
      EXPECT_TRUE(isxdigit(static_cast<unsigned char>(text[i])) && !isupper(static_cast<unsigned char>(text[i])))
          << text;
  }
}

TEST(createUUID, givesDistinctTextsOfTheUUIDShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = createUUID();
    expectUUIDShape(text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The same counter and tick must give the same text, so whole results can be compared.
TEST(createUUID, counterSubstituteFromTable) {
  struct {
    uint64_t counter;
    uint32_t tick;
    const char* text;
  } cases[] = {
      {0x0123456789ABCDEFull, 0x12345678u, "443be247-443b-a67c-4567-01354dff5678"},
      {0, 0, "6522df69-6522-ba4b-0000-000000000000"},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, "2144df1c-2144-fe58-ffff-0fd98d43ffff"},
  };
  for (const auto& c : cases) {
    std::string text = counterUUID(c.counter, c.tick);
    EXPECT_EQ(text, c.text);
    expectUUIDShape(text);
  }
}

TEST(hostName, isKeptAndNeverEmpty) {
  ustring first = hostName();
  EXPECT_FALSE(first.wide.empty());
  // Changing the returned copy must not reach the name that later calls return.
  first.wide = L"changed";
  EXPECT_EQ(hostName().wide, hostName().wide);
  EXPECT_NE(hostName().wide, L"changed");
}

TEST(hostName, localNameIsTheShortNameInTheLocalDomain) {
  // The name is cut at its first dot, so "printer.office" would give "printer.local"; without a
  // dot the whole name is used.
  const std::string name = hostName().utf8();
  const std::string local = localHostName();
  if (name == "localhost")
    EXPECT_EQ(local, "localhost");
  else
    EXPECT_EQ(local, name.substr(0, name.find('.')) + ".local");
}
