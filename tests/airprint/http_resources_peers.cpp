// The job listing is for this computer only: a peer elsewhere on the network
// gets 403 and keeps its connection; probes are answered to everyone.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include "airprint_support.h"
#include "data/job.h"
#include "request_support.h"

using namespace requesttest;

namespace {

sockaddr_storage addressOf(const std::string& text) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    address.ss_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  } else {
    address.ss_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
  }
  return address;
}

TEST(jobListing, OnlyLoopbackPeersReadIt) {
  openDatabase();
  pressbridge::database::manager::instance().exec("DELETE FROM job;");
  pressbridge::model::job_ptr stored(new pressbridge::model::job());
  stored->uuid = "peer-test-job";
  stored->setName(pressbridge::ustring("payslip.pdf"));
  stored->modified = true;
  ASSERT_TRUE(stored->save());

  struct {
    const char* peer;
    bool served;
  } cases[] = {
      {"127.0.0.1", true},   {"127.1.2.3", true},        {"::1", true},     {"::ffff:127.0.0.1", true},
      {"192.0.2.1", false},  {"::ffff:192.0.2.1", false}, {"fe80::1", false}, {"2001:db8::1", false},
  };
  // Nothing is sent to these addresses: the connection is a loopback one
  // that only believes its peer is there.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.peer);
    runloop_support::listener l;
    clientLink c(l);
    c.service->peerAddress = addressOf(t.peer);
    for (const char* type : {"application/json", "text/html"}) {
      answer a = roundTrip(c, std::string("GET /job HTTP/1.1\r\nHost: localhost\r\nContent-Type: ") + type +
                                  "\r\n\r\n");
      EXPECT_EQ(a.status, t.served ? 200 : 403) << a.head;
      EXPECT_EQ(a.body.find("payslip") != std::string::npos, t.served) << a.body;
    }
    // The probes and the next request on the same connection still come.
    answer probe = roundTrip(c, "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(c.closedCalls, 0);
  }
}

}  // namespace
