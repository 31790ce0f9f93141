// Without a daemon to talk to (the system bus address is pointed at nothing
// by unavailable_daemon_test.cmake): kDNSServiceErr_ServiceNotRunning.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <gtest/gtest.h>

TEST(NoAvahiDaemon, CallsReportServiceNotRunning) {
  DNSServiceRef ref = nullptr;
  EXPECT_EQ(DNSServiceCreateConnection(&ref), kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "pb-no-daemon", "_ipp._tcp,_universal", "local.",
                               nullptr, htons(6631), 0, nullptr, nullptr, nullptr),
            kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
}
