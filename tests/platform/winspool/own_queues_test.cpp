// Device URIs that lead back to this computer's own print service.
#include <arpa/inet.h>
#include <dns_sd.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "platform/dnssd/dnssd_support.h"
#include "winspool/own_queues.h"

using pb::spool::leadsBackHere;
using pb::spool::leftOutReason;
using pb::spool::queueOrigin;
using pb::spool::whyLeftOut;

namespace {

std::string ownHostName() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the name is
  // terminated even when it is cut off.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// An address of this computer that is not a loopback one, when it has one.
std::string ownAddress() {
  ifaddrs* list = nullptr;
  getifaddrs(&list);
  std::string found;
  // The first address that qualifies ends the search. If getifaddrs leaves the list null, the loop
  // is skipped and the empty result tells the caller to leave its case out.
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family. Keeping
    // to IPv4 also makes INET_ADDRSTRLEN long enough for the text.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  if (list) freeifaddrs(list);
  return found;
}

TEST(leadsBackHere, ServicePortOnThisComputer) {
  struct testCase {
    std::string uri;
    bool ours;
  };
  std::vector<testCase> cases = {
      {"ipp://localhost:6631/printer/0b5c", true},
      {"ipp://127.0.0.1:6631/printer/0b5c", true},
      {"ipp://127.1.2.3:6631/", true},
      {"ipps://[::1]:6631/printer/0b5c", true},
      {"http://LOCALHOST.:6631/printer/0b5c", true},
      {"ipp://" + ownHostName() + ":6631/printer/0b5c", true},
      {"ipp://" + ownHostName() + ".local:6631/printer/0b5c", true},
      {"ipp://localhost:631/printers/office", false},  // the spooler itself
      {"ipp://localhost/printer/0b5c", false},
      {"ipp://192.0.2.10:6631/printer/0b5c", false},  // another computer
      {"socket://127.0.0.1:6631", false},
      {"file:///dev/null", false},
      {"dnssd://Somebody._ipp._tcp.local./?uuid=0b5c", false},
      {"", false},
      {"::::", false},
  };
  const std::string address = ownAddress();
  if (!address.empty()) cases.push_back({"ipp://" + address + ":6631/printer/0b5c", true});
  for (const testCase& c : cases) EXPECT_EQ(leadsBackHere(c.uri), c.ours) << c.uri;
}

TEST(whyLeftOut, WhatCupsBrowsedMade) {
  const struct {
    queueOrigin queue;
    leftOutReason why;
  } cases[] = {
      {{"implicitclass://pressbridge_color_vm/", "urn:uuid:1d2e", false}, leftOutReason::madeByBrowser},
      {{"IMPLICITCLASS://Office/", "", false}, leftOutReason::madeByBrowser},
      // Marked as its own, whatever it prints to.
      {{"ipp://192.0.2.10:631/ipp/print", "", true}, leftOutReason::madeByBrowser},
      {{"ipp://localhost:6631/printer/0b5c", "", false}, leftOutReason::printsHere},
      {{"ipp://192.0.2.10:631/ipp/print", "urn:uuid:1d2e", false}, leftOutReason::none},
      {{"implicit://x/", "", false}, leftOutReason::none},
      {{"", "", false}, leftOutReason::none},
  };
  for (const auto& c : cases) EXPECT_EQ(whyLeftOut(c.queue), c.why) << c.queue.deviceURI;
}

void noReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*, void*) {}

TEST(leadsBackHere, PrintersThisProcessAnnounces) {
  PB_SKIP_UNLESS_LOOPBACK_AVAHI();
  const std::string name = "pb-own-queue-" + std::to_string(getpid());
  TXTRecordRef txt;
  // With no buffer given, the library allocates the record itself, which is why it has to be
  // deallocated below.
  TXTRecordCreate(&txt, 0, nullptr);
  // The 9 is the length of the value without a terminator, since TXT values are counted bytes.
  TXTRecordSetValue(&txt, "UUID", 9, "6f1e-ab12");
  DNSServiceRef ref = nullptr;
  // The port goes in network byte order. The registration lasts as long as ref does, so ref must
  // stay allocated until the positive checks are done.
  ASSERT_EQ(DNSServiceRegister(&ref, 0, 0, name.c_str(), "_ipp._tcp,_universal", "local.", nullptr, htons(6631),
                               TXTRecordGetLength(&txt), TXTRecordGetBytesPtr(&txt), noReply, nullptr),
            kDNSServiceErr_NoError);
  TXTRecordDeallocate(&txt);
  // Each of the three URIs can match in one way only: this one by service name, the next by uuid
  // in another case, the last by the end of its path, on a foreign host and port.
  const std::string byName = "dnssd://" + name + "._ipp._tcp.local./?uuid=other";
  const std::string byUUID = "dnssd://Renamed%20Elsewhere._ipp._tcp.local./?uuid=6F1E-AB12";
  const std::string byResource = "ipp://192.0.2.10:631/printer/6f1e-ab12";
  EXPECT_TRUE(leadsBackHere(byName));
  EXPECT_TRUE(leadsBackHere(byUUID));
  EXPECT_TRUE(leadsBackHere(byResource));
  // One character short of the announced uuid, so a prefix must not count as a match.
  EXPECT_FALSE(leadsBackHere("ipp://192.0.2.10:631/printer/6f1e-ab1"));
  // A queue whose own uuid is one of ours, whatever its device URI.
  EXPECT_EQ(whyLeftOut({"ipp://192.0.2.10:631/ipp/print", "urn:uuid:6F1E-AB12", false}), leftOutReason::printsHere);
  EXPECT_EQ(whyLeftOut({"ipp://192.0.2.10:631/ipp/print", "urn:uuid:6f1e-ab13", false}), leftOutReason::none);
  // Ending the registration must turn the same inputs back to no match, which shows that the
  // answers follow what is announced now and not the text of the URIs.
  DNSServiceRefDeallocate(ref);
  EXPECT_EQ(whyLeftOut({"ipp://192.0.2.10:631/ipp/print", "urn:uuid:6F1E-AB12", false}), leftOutReason::none);
  EXPECT_FALSE(leadsBackHere(byName));
  EXPECT_FALSE(leadsBackHere(byUUID));
  EXPECT_FALSE(leadsBackHere(byResource));
}

}  // namespace
