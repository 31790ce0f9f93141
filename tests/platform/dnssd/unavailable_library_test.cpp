// With a client library that cannot be loaded (its name is changed by
// unavailable_library_test.cmake): calls that return an error code give
// kDNSServiceErr_ServiceNotRunning, the others do nothing.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <gtest/gtest.h>

TEST(MissingAvahiLibrary, CallsReportServiceNotRunning) {
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(DNSServiceCreateConnection(&ref), kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "pb-missing", "_ipp._tcp,_universal", "local.",
                               nullptr, htons(6631), 0, nullptr, nullptr, nullptr),
            kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
  // Arguments it would refuse make no difference.
  EXPECT_EQ(DNSServiceRegister(&ref, 0x8, 0, "pb-missing", "", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
            kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(DNSServiceCreateConnection(nullptr), kDNSServiceErr_ServiceNotRunning);
  DNSServiceRefDeallocate(ref);

  // TXT records need no library.
  TXTRecordRef txt;
  TXTRecordCreate(&txt, 0, nullptr);
  EXPECT_EQ(TXTRecordSetValue(&txt, "txtvers", 1, "1"), kDNSServiceErr_NoError);
  EXPECT_EQ(TXTRecordGetLength(&txt), 10);
  TXTRecordDeallocate(&txt);
}
