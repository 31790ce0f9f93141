// Against the running Avahi daemon (scripts/test-services starts one on
// loopback): what DNSServiceRegister publishes is what avahi-browse sees.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/dnssd/dnssd_support.h"

namespace {

// Registers printers through the DNS-SD API and checks the result from outside, with avahi-browse
// and a multicast query of its own. A Txt holds the record, registerPrinter passes it on, and the
// returned reference keeps the service published until it is released. Since announcements take
// time, the tests poll for a name to appear or vanish.
const char* const universal = "_universal._sub._ipp._tcp";

using dnssdtest::txtOnTheWire;
using dnssdtest::waitFor;

// The process id keeps runs at the same time from claiming each other's names.
std::string uniqueName(const char* base) {
  return std::string(base) + "-" + std::to_string(getpid());
}

// Owns the buffer that the library allocates for the record. It is passed by reference, as a copy
// would free the same buffer twice.
struct Txt {
  TXTRecordRef ref;
  Txt() { TXTRecordCreate(&ref, 0, nullptr); }
  ~Txt() { TXTRecordDeallocate(&ref); }
  void set(const char* key, const std::string& value) {
    // The length is a single byte, so a value may have at most 255 bytes.
    TXTRecordSetValue(&ref, key, uint8_t(value.size()), value.data());
  }
};

void noReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
             const char*, void*) {}

// The part after the comma is a sub-type, which is why the service is also found under
// _universal._sub._ipp._tcp. The port goes in network byte order.
DNSServiceErrorType registerPrinter(DNSServiceRef* ref, const std::string& name, const Txt& txt) {
  return DNSServiceRegister(ref, 0, 0, name.c_str(), "_ipp._tcp,_universal", "local.", nullptr,
                            htons(6631), TXTRecordGetLength(&txt.ref),
                            TXTRecordGetBytesPtr(&txt.ref), noReply, nullptr);
}

}  // namespace

TEST(DNSServiceRegister, PublishesSubtypePortAndTXTUntilReleased) {
  PB_SKIP_UNLESS_LOOPBACK_AVAHI();
  std::string name = uniqueName("pb-dnssd-printer");
  Txt txt;
  txt.set("txtvers", "1");
  txt.set("rp", "printer/0b5c");
  txt.set("note", "Room 1");
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(registerPrinter(&ref, name, txt), kDNSServiceErr_NoError)
      << "is the Avahi daemon running? (scripts/test-services)";
  ASSERT_NE(ref, nullptr);

  std::string lines = waitFor(universal, name, true);
  ASSERT_FALSE(lines.empty()) << "not seen under " << universal;
  EXPECT_NE(lines.find(";6631;"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"txtvers=1\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"rp=printer/0b5c\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"note=Room 1\""), std::string::npos) << lines;
  // The service must be listed under its main type as well as the sub-type.
  EXPECT_FALSE(waitFor("_ipp._tcp", name, true).empty());
  // The keys go out in the order they were added.
  EXPECT_EQ(txtOnTheWire(name), std::string(static_cast<const char*>(TXTRecordGetBytesPtr(&txt.ref)),
                                            TXTRecordGetLength(&txt.ref)));

  DNSServiceRefDeallocate(ref);
  EXPECT_EQ(waitFor(universal, name, false), "") << "still published after release";
}

TEST(DNSServiceRegister, TakenNameIsRenamed) {
  PB_SKIP_UNLESS_LOOPBACK_AVAHI();
  // Two printers of the same name: their TXT records differ, so the second
  // gets Avahi's alternative name ("name #2", which avahi-browse escapes).
  std::string name = uniqueName("pb-dnssd-twin");
  Txt one, two;
  one.set("rp", "printer/1");
  two.set("rp", "printer/2");
  DNSServiceRef first = nullptr, second = nullptr;
  ASSERT_EQ(registerPrinter(&first, name, one), kDNSServiceErr_NoError);
  ASSERT_EQ(registerPrinter(&second, name, two), kDNSServiceErr_NoError);
  // The lookup compares the whole name field, so the renamed twin does not match here.
  std::string lines = waitFor(universal, name, true);
  EXPECT_NE(lines.find("\"rp=printer/1\""), std::string::npos) << lines;
  // The escapes are decimal: \032 is the space and \035 the number sign, followed by the digit 2.
  lines = waitFor(universal, name + "\\032\\0352", true);
  EXPECT_NE(lines.find("\"rp=printer/2\""), std::string::npos) << lines;
  DNSServiceRefDeallocate(second);
  DNSServiceRefDeallocate(first);
  EXPECT_EQ(waitFor("_ipp._tcp", name, false), "");
}

TEST(DNSServiceRegister, RefusesBadArguments) {
  PB_SKIP_UNLESS_LOOPBACK_AVAHI();
  // The literal is in two parts because "a" and "b" would otherwise be read as more hex digits.
  const char wrongLength[] = "\x05" "ab";  // says 5 bytes, has 2
  const std::string longName(64, 'n');    // a DNS label holds 63 bytes
  struct Case {
    const char* what;
    DNSServiceFlags flags;
    const char* name;
    const char* type;
    uint16_t txtLen;
    const void* txt;
    DNSServiceErrorType expected;
  } cases[] = {
      {"flags", 0x8, "pb-bad", "_ipp._tcp", 0, nullptr, kDNSServiceErr_BadFlags},
      {"no type", 0, "pb-bad", "", 0, nullptr, kDNSServiceErr_BadParam},
      {"empty sub-type", 0, "pb-bad", "_ipp._tcp,", 0, nullptr, kDNSServiceErr_BadParam},
      {"bad type", 0, "pb-bad", "ipp", 0, nullptr, kDNSServiceErr_BadParam},
      {"TXT length", 0, "pb-bad", "_ipp._tcp", 3, wrongLength, kDNSServiceErr_BadParam},
      {"long name", 0, longName.c_str(), "_ipp._tcp", 0, nullptr, kDNSServiceErr_BadParam},
  };
  // Each case has one wrong argument, so the error code belongs to it. The reference must stay
  // null, leaving nothing to release.
  for (const Case& c : cases) {
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(DNSServiceRegister(&ref, c.flags, 0, c.name, c.type, nullptr, nullptr, htons(9),
                                 c.txtLen, c.txt, noReply, nullptr),
              c.expected)
        << c.what;
    EXPECT_EQ(ref, nullptr) << c.what;
  }
}

// Announces nothing, so it runs without the loopback check.
TEST(DNSServiceCreateConnection, ConnectsToTheDaemon) {
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&ref), kDNSServiceErr_NoError);
  EXPECT_NE(ref, nullptr);
  DNSServiceRefDeallocate(ref);
  DNSServiceRefDeallocate(nullptr);  // does nothing
}
