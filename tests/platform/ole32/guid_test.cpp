/*
 * Draws 1000 GUIDs from CoCreateGuid and collects their raw bytes in a set, so a repeated one
 * shows up as a set smaller than 1000.
 */
#include <windows.h>
#include <objbase.h>
#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>

TEST(CoCreateGuid, RandomVersionFourGuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    GUID guid;
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    EXPECT_EQ(guid.Data3 >> 12, 4);          // version 4
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);  // RFC 4122 variant
    seen.insert(std::string(reinterpret_cast<const char*>(&guid), sizeof guid));
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}
