// LoadStringW: what fits of a registered string, always terminated.
#include <windows.h>
#include <winres.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The size counts the terminator: the 11 letters of "Information" need 12, and a size of 11 leaves
// room for 10. The id 61002 is not registered here and gives 0 with an empty text.
TEST(LoadString, copiesWhatFitsAndTerminates) {
  pb::res::addString(61001, L"Information");
  struct {
    UINT id;
    int size;
    int copied;
    const wchar_t* text;
  } cases[] = {
      {61001, 64, 11, L"Information"}, {61001, 12, 11, L"Information"}, {61001, 11, 10, L"Informatio"},
      {61001, 5, 4, L"Info"},          {61001, 1, 0, L""},              {61002, 64, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // One more than the largest size in the table, so the element just past the size can be
    // checked in every case.
    wchar_t buffer[65];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    EXPECT_EQ(LoadStringW(nullptr, c.id, buffer, c.size), c.copied);
    EXPECT_EQ(std::wstring(buffer), c.text);
    EXPECT_EQ(buffer[c.size], L'#');  // nothing written past the size
  }
}

// With size 0 the buffer argument is really the address of a pointer, which receives the string's
// own location. The text is compared by its returned length of 7, without relying on a terminator,
// and an unknown id must set the pointer back to null.
TEST(LoadString, sizeZeroGivesTheResourceItself) {
  pb::res::addString(61003, L"Verbose");
  const wchar_t* text = nullptr;
  EXPECT_EQ(LoadStringW(nullptr, 61003, reinterpret_cast<LPWSTR>(&text), 0), 7);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text, 7), L"Verbose");
  EXPECT_EQ(LoadStringW(nullptr, 61004, reinterpret_cast<LPWSTR>(&text), 0), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
