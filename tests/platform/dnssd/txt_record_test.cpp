/*
 * Builds DNS-SD TXT records through the TXTRecord calls and compares the raw bytes they hold with
 * bytes assembled by hand. The expected side is a chain of items, a length byte and then the text,
 * joined in the order the record should keep. Each record is created, filled and deallocated
 * inside one test, so the tests share no state.
 */
#include <dns_sd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The length comes from the record, not from a terminator, so zero bytes would survive the copy. A
// null pointer becomes an empty string, because std::string cannot be built from one.
std::string bytes(const TXTRecordRef& txt) {
  auto p = static_cast<const char*>(TXTRecordGetBytesPtr(&txt));
  return p ? std::string(p, TXTRecordGetLength(&txt)) : std::string();
}

// The prefix does not count itself: "Color=T" gives a 7 and then its seven characters.
std::string item(const std::string& text) { return std::string(1, char(text.size())) + text; }

}  // namespace

TEST(TXTRecord, KeysInOrderWithLengthPrefixes) {
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  EXPECT_EQ(TXTRecordGetLength(&txt), 0);
  EXPECT_EQ(TXTRecordSetValue(&txt, "txtvers", 1, "1"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&txt, "Color", 1, "T"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordSetValue(&txt, "empty", 0, ""), kDNSServiceErr_NoError);
  // A null value drops the "=" as well, while the empty value above keeps it.
  EXPECT_EQ(TXTRecordSetValue(&txt, "flag", 0, nullptr), kDNSServiceErr_NoError);
  EXPECT_EQ(bytes(txt), item("txtvers=1") + item("Color=T") + item("empty=") + item("flag"));
  TXTRecordDeallocate(&txt);
}

TEST(TXTRecord, SettingAKeyAgainReplacesItAtTheEnd) {
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  TXTRecordSetValue(&txt, "a", 1, "1");
  TXTRecordSetValue(&txt, "b", 1, "2");
  TXTRecordSetValue(&txt, "A", 2, "33");  // keys compare without case
  EXPECT_EQ(bytes(txt), item("b=2") + item("A=33"));
  TXTRecordDeallocate(&txt);
}

TEST(TXTRecord, RefusedItemsLeaveTheRecordUnchanged) {
  const std::string longValue(255, 'x');
  struct Case {
    const char* key;
    uint8_t size;
    const char* value;
  } cases[] = {
      {"", 1, "x"},                  // empty key
      {"a=b", 1, "x"},               // "=" in the key
      {"bad\x01", 1, "x"},           // control character
      {"caf\xc3\xa9", 1, "x"},       // not ASCII
      {"k", 254, longValue.data()},  // k=...: 256 bytes
  };
  for (const Case& c : cases) {
    TXTRecordRef txt;
    TXTRecordCreate(&txt, 0, nullptr);
    // An item already in place gives a refused call something it could damage.
    TXTRecordSetValue(&txt, "keep", 1, "1");
    EXPECT_EQ(TXTRecordSetValue(&txt, c.key, c.size, c.value), kDNSServiceErr_Invalid) << c.key;
    EXPECT_EQ(bytes(txt), item("keep=1")) << c.key;
    TXTRecordDeallocate(&txt);
  }
  // The longest item that fits: key "k", "=", 253 bytes.
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  EXPECT_EQ(TXTRecordSetValue(&txt, "k", 253, longValue.data()), kDNSServiceErr_NoError);
  // 1 + 1 + 253 = 255 is the most a length byte can state, and that byte itself makes 256.
  EXPECT_EQ(TXTRecordGetLength(&txt), 256);
  TXTRecordDeallocate(&txt);
}

TEST(TXTRecord, OutgrowsTheCallersBufferIntoItsOwnMemory) {
  unsigned char buffer[8];
  std::memset(buffer, 0xAA, sizeof buffer);
  TXTRecordRef txt;
  TXTRecordCreate(&txt, sizeof buffer, buffer);
  TXTRecordSetValue(&txt, "ab", 1, "1");  // 5 bytes: fits
  EXPECT_EQ(TXTRecordGetBytesPtr(&txt), buffer);
  TXTRecordSetValue(&txt, "cd", 1, "2");  // 10 bytes: moves out
  EXPECT_NE(TXTRecordGetBytesPtr(&txt), buffer);
  EXPECT_EQ(bytes(txt), item("ab=1") + item("cd=2"));
  // "ab=1" with its length byte took indexes 0 to 4, so 5 is the first that must still hold the
  // fill.
  EXPECT_EQ(buffer[5], 0xAA);  // nothing written past what fitted
  TXTRecordDeallocate(&txt);
}
