// Against the running Avahi daemon (scripts/test-services starts one on
// loopback): what DNSServiceRegister publishes is what avahi-browse sees.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/advapi32/run_command.h"

namespace {

const char* const universal = "_universal._sub._ipp._tcp";

std::string uniqueName(const char* base) {
  return std::string(base) + "-" + std::to_string(getpid());
}

// avahi-browse's resolved lines ("=;lo;IPv4;name;type;domain;host;address;
// port;txt") for a service name.
std::string resolved(const char* type, const std::string& name) {
  std::string out;
  runCommand({"timeout", "10", "avahi-browse", "-rpt", type}, "", &out);
  std::string lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos) {
      lines += line + "\n";
    }
    at = end + 1;
  }
  return lines;
}

// Waits (at most about 10 s) until the name is seen (or gone).
std::string waitFor(const char* type, const std::string& name, bool present) {
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines = resolved(type, name);
    if (lines.empty() != present) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return lines;
}

struct Txt {
  TXTRecordRef ref;
  Txt() { TXTRecordCreate(&ref, 0, nullptr); }
  ~Txt() { TXTRecordDeallocate(&ref); }
  void set(const char* key, const std::string& value) {
    TXTRecordSetValue(&ref, key, uint8_t(value.size()), value.data());
  }
};

void noReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
             const char*, void*) {}

DNSServiceErrorType registerPrinter(DNSServiceRef* ref, const std::string& name, const Txt& txt) {
  return DNSServiceRegister(ref, 0, 0, name.c_str(), "_ipp._tcp,_universal", "local.", nullptr,
                            htons(6631), TXTRecordGetLength(&txt.ref),
                            TXTRecordGetBytesPtr(&txt.ref), noReply, nullptr);
}

// Skips a possibly compressed name in a DNS message; false when malformed.
bool skipName(const std::string& m, size_t& at) {
  while (at < m.size()) {
    unsigned char length = m[at];
    if (length == 0) return ++at, true;
    if ((length & 0xC0) == 0xC0) return at += 2, at <= m.size();
    at += 1 + length;
  }
  return false;
}

// Asks the daemon over loopback multicast (answer by unicast) for the TXT
// record of "<name>._ipp._tcp.local" and returns its bytes as sent.
std::string txtOnTheWire(const std::string& name) {
  std::string query("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  for (const std::string& label : {name, std::string("_ipp"), std::string("_tcp"), std::string("local")}) {
    query += char(label.size()) + label;
  }
  query += std::string("\0\0\x10\x80\x01", 5);  // TXT, IN, unicast answer wanted
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  std::string rdata;
  for (int tries = 0; tries < 3 && rdata.empty(); ++tries) {
    sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) continue;
    char buffer[9000];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < 12) continue;
    std::string m(buffer, n);
    size_t at = 12;
    int questions = (uint8_t(m[4]) << 8) | uint8_t(m[5]);
    int answers = (uint8_t(m[6]) << 8) | uint8_t(m[7]);
    for (int i = 0; i < questions && skipName(m, at); ++i) at += 4;
    for (int i = 0; i < answers && skipName(m, at) && at + 10 <= m.size(); ++i) {
      int type = (uint8_t(m[at]) << 8) | uint8_t(m[at + 1]);
      size_t length = (uint8_t(m[at + 8]) << 8) | uint8_t(m[at + 9]);
      if (type == 16) rdata = m.substr(at + 10, length);
      at += 10 + length;
    }
  }
  close(s);
  return rdata;
}

}  // namespace

TEST(DNSServiceRegister, PublishesSubtypePortAndTXTUntilReleased) {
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
  EXPECT_FALSE(waitFor("_ipp._tcp", name, true).empty());
  // The keys go out in the order they were added.
  EXPECT_EQ(txtOnTheWire(name), std::string(static_cast<const char*>(TXTRecordGetBytesPtr(&txt.ref)),
                                            TXTRecordGetLength(&txt.ref)));

  DNSServiceRefDeallocate(ref);
  EXPECT_EQ(waitFor(universal, name, false), "") << "still published after release";
}

TEST(DNSServiceRegister, TakenNameIsRenamed) {
  // Two printers of the same name: their TXT records differ, so the second
  // gets Avahi's alternative name ("name #2", which avahi-browse escapes).
  std::string name = uniqueName("pb-dnssd-twin");
  Txt one, two;
  one.set("rp", "printer/1");
  two.set("rp", "printer/2");
  DNSServiceRef first = nullptr, second = nullptr;
  ASSERT_EQ(registerPrinter(&first, name, one), kDNSServiceErr_NoError);
  ASSERT_EQ(registerPrinter(&second, name, two), kDNSServiceErr_NoError);
  std::string lines = waitFor(universal, name, true);
  EXPECT_NE(lines.find("\"rp=printer/1\""), std::string::npos) << lines;
  lines = waitFor(universal, name + "\\032\\0352", true);
  EXPECT_NE(lines.find("\"rp=printer/2\""), std::string::npos) << lines;
  DNSServiceRefDeallocate(second);
  DNSServiceRefDeallocate(first);
  EXPECT_EQ(waitFor("_ipp._tcp", name, false), "");
}

TEST(DNSServiceRegister, RefusesBadArguments) {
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
  for (const Case& c : cases) {
    DNSServiceRef ref = nullptr;
    EXPECT_EQ(DNSServiceRegister(&ref, c.flags, 0, c.name, c.type, nullptr, nullptr, htons(9),
                                 c.txtLen, c.txt, noReply, nullptr),
              c.expected)
        << c.what;
    EXPECT_EQ(ref, nullptr) << c.what;
  }
}

TEST(DNSServiceCreateConnection, ConnectsToTheDaemon) {
  DNSServiceRef ref = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&ref), kDNSServiceErr_NoError);
  EXPECT_NE(ref, nullptr);
  DNSServiceRefDeallocate(ref);
  DNSServiceRefDeallocate(nullptr);  // does nothing
}
