// HTTP as clients write it, against the real program from a raw loopback
// client: header names in any case, media types with parameters, Expect's
// token in any case, an upgrade to another protocol, and a blank before a
// header's colon. Meanwhile another client's Get-Printer-Attributes is
// answered at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <cups/ipp.h>
#include "integration/ipp_service.h"
#include "integration/raw_peer.h"

using namespace ipptest;
using namespace rawpeer;

namespace {

const std::string queue = "pressbridge-color";

std::string getPrinterAttributes(const std::string& printerURI, int id) {
  return ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, id, printerURI, nullptr, 0, "printer-state");
}

class httpForms : public ippService {
 protected:
  // Asks for the printer's attributes every 100 ms from its own address
  // while it lives; the slowest answer in milliseconds.
  class prober {
   public:
    explicit prober(std::string uri)
        : uri(std::move(uri)), thread([this] {
            while (!done) {
              const auto start = Clock::now();
              peer client("127.0.0.250");
              const std::string body = getPrinterAttributes(this->uri, 1);
              double took = 1e9;
              if (client.connected &&
                  client.send("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body)) {
                const httpAnswer a = client.next(5000);
                if (a.status == 200 && ippStatusOf(a.body) == IPP_STATUS_OK)
                  took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
              }
              slowest = std::max(slowest.load(), took);
              ++asked;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          }) {}
    ~prober() { stop(); }
    double stop() {
      done = true;
      if (thread.joinable()) thread.join();
      return slowest;
    }
    std::atomic<int> asked{0};

   private:
    std::string uri;
    std::atomic<bool> done{false};
    std::atomic<double> slowest{0};
    std::thread thread;
  };
};

struct formCase {
  const char* name;
  // The request's header lines after the request line and before the
  // length; "{length}" stands for the body's length where a test writes it.
  std::string headers;
  bool lengthWritten;     // the headers give the length themselves
  bool interim;           // a 100 comes before the body is sent
  int status;             // of the final answer
  bool ipp;               // the final answer is an IPP answer
  bool closes;
};

TEST_F(httpForms, AnsweredAsTheirUsualForms) {
  const std::string uri = uriOf(queue);
  const std::string body = getPrinterAttributes(uri, 7);
  const std::string length = std::to_string(body.size());
  const formCase cases[] = {
      {"LowerCaseNames", "host: 127.0.0.1\r\ncontent-type: application/ipp\r\ncontent-length: " + length + "\r\n",
       true, false, 200, true, false},
      {"UpperCaseNames", "HOST: 127.0.0.1\r\nCONTENT-TYPE: application/ipp\r\n", false, false, 200, true, false},
      {"TypeWithCharset", "Host: 127.0.0.1\r\nContent-Type: application/ipp; charset=utf-8\r\n", false, false, 200,
       true, false},
      {"TypeInCapitals", "Host: 127.0.0.1\r\nContent-Type: Application/IPP\r\n", false, false, 200, true, false},
      {"ExpectInCapitals", "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nExpect: 100-Continue\r\n", false,
       true, 200, true, false},
      {"ExpectLowerCaseName", "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nexpect: 100-continue\r\n", false,
       true, 200, true, false},
      // Not a switch to TLS: answered in the clear, with no 101 first.
      {"UpgradeToH2c",
       "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nConnection: Upgrade, HTTP2-Settings\r\n"
       "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n",
       false, false, 200, true, false},
      {"SpaceBeforeColon",
       "Host: 127.0.0.1\r\nContent-Type: application/ipp\r\nContent-Length : " + length + "\r\n", true, false, 400,
       false, true},
  };
  prober probe(uri);
  for (const formCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer client;
    ASSERT_TRUE(client.connected);
    std::string head = "POST /ipp/print HTTP/1.1\r\n" + c.headers;
    if (!c.lengthWritten) head += "Content-Length: " + length + "\r\n";
    head += "\r\n";
    if (c.interim) {
      ASSERT_TRUE(client.send(head));
      const httpAnswer interim = client.next(5000);
      EXPECT_EQ(interim.status, 100) << interim.head;
      ASSERT_TRUE(client.send(body));
    } else {
      ASSERT_TRUE(client.send(head + body));
    }
    const httpAnswer final = client.next();
    EXPECT_EQ(final.status, c.status) << final.head;
    if (c.ipp) {
      EXPECT_NE(final.head.find("Content-Type: application/ipp\r\n"), std::string::npos) << final.head;
      EXPECT_EQ(ippStatusOf(final.body), IPP_STATUS_OK);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closedWithin(3000));
    } else {
      // Kept open: the usual form on the same connection is answered too.
      ASSERT_TRUE(client.send("POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " + length + "\r\n\r\n" + body));
      EXPECT_EQ(client.next().status, 200);
    }
  }
  EXPECT_GT(probe.asked.load(), 0);
  EXPECT_LT(probe.stop(), 100.0);
  EXPECT_TRUE(program->running()) << program->logText();
}

}  // namespace
