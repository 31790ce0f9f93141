// The exact bytes of the AirPrint answers, as a client on loopback reads them.
#include <gtest/gtest.h>
#include <regex>
#include "airprint/response.h"
#include "airprint_support.h"
#include "connection_support.h"

using namespace airprinttest;
using pressbridge::airprint::response;

namespace {

// Checks, byte for byte, what a response writes to its connection. The tests make a listener and a
// clientLink on loopback, build the response on the link's service side, call send and read the
// other end. Bytes tests text answers over a table of methods, versions and statuses, with the
// Date value masked because it changes from run to run. IPPAnswer sends an IPP message as the body
// and then decodes the received bytes with the IPP library. The three constants are the method
// codes passed to the response constructor.
constexpr uint16_t get = 1, head = 2, post = 3;

// The answer's bytes with its Date value (checked for its form) as "<date>".
std::string withoutDate(const std::string& bytes) {
  // Only a well-formed date is masked. One with a single-digit day such as "5 Mar" doesn't match,
  // stays in the text and makes the comparison fail.
  static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(bytes, date, "Date: <date>\r\n");
}

TEST(response, Bytes) {
  runloop_support::listener l;
  const std::string keepAlive = "Connection: Keep-Alive\r\nKeep-Alive: timeout=10\r\n";
  // Shared by both 401 cases: the same headers are expected whether the case passes keepAlive true
  // or false, and there is no Date line.
  const std::string unauthorized = " 401 Authorization Required\r\nWWW-Authenticate: Basic realm=\"Secure Area\"\r\n" +
                                   keepAlive + "Content-Length: 0\r\n\r\n";
  // The lengths in expected count bytes, not characters: "<p>é</p>" is 9 because é takes two bytes
  // in UTF-8, and "404 - Error\n" is 12 with its newline.
  struct testCase {
    const char* what;
    uint16_t method, major, minor;
    bool keepAlive;
    int status;
    std::string contentType, body, expected;
  } cases[] = {
      {"100", post, 1, 1, true, 100, "", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"101", post, 1, 1, true, 101, "", "",
       "HTTP/1.1 101\r\nConnection: Upgrade, Keep-Alive\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nKeep-Alive: timeout=10\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"401 to HTTP/1.1", post, 1, 1, true, 401, "", "", "HTTP/1.1" + unauthorized},
      {"401 to HTTP/1.0", post, 1, 0, false, 401, "", "", "HTTP/1.0" + unauthorized},
      {"404 to a GET", get, 1, 1, true, 404, "", "",
       "HTTP/1.1 404 Error\r\nDate: <date>\r\n" + keepAlive +
           "Allow: GET, HEAD, OPTIONS, POST\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n\r\n"
           "404 - Error\n"},
      {"404 to a HEAD", head, 1, 1, true, 404, "", "",
       "HTTP/1.1 404 Error\r\nDate: <date>\r\n" + keepAlive +
           "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n\r\n404 - Error\n"},
      {"404 to HTTP/1.0", get, 1, 0, false, 404, "", "",
       "HTTP/1.0 404 Error\r\nDate: <date>\r\nAllow: GET, HEAD, OPTIONS, POST\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n\r\n404 - Error\n"},
      {"200 image/png, no body", get, 1, 1, true, 200, "image/png", "",
       "HTTP/1.1 200 \r\nDate: <date>\r\n" + keepAlive +
           "Allow: GET, HEAD, OPTIONS, POST\r\nContent-Type: image/png; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
      {"200 text", post, 1, 1, false, 200, "text/html", "<p>é</p>",
       "HTTP/1.1 200 \r\nDate: <date>\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n\r\n"
       "<p>é</p>"},
      {"200 without content", post, 1, 1, false, 200, "", "", "HTTP/1.1 200 \r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new link for each case, so no bytes of an earlier answer can end up in this one.
    clientLink client(l);
    smart_ptr<response> r(new response(client.service, c.method, c.major, c.minor, c.keepAlive, nullptr));
    r->body = c.body;
    EXPECT_TRUE(r->send(c.status, c.contentType));
    // Asks for more than is expected, so that surplus bytes after the answer show up as a
    // difference. The room is also needed because a real date has 29 characters and "<date>" only
    // 6.
    EXPECT_EQ(withoutDate(client.read(c.expected.size() + 100, 300)), c.expected);
  }
}

TEST(response, IPPAnswer) {
  runloop_support::listener l;
  clientLink client(l);
  ipp_t* answer = ippNew();
  ippSetVersion(answer, 2, 0);
  ippSetStatusCode(answer, IPP_STATUS_OK);
  ippSetRequestId(answer, 7);
  std::string big(5000, 'x');  // more than one write's worth
  ippAddString(answer, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, big.c_str());
  ippAddString(answer, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr, "none");
  // Taken before the message goes to the response, which the test leaves in charge of it: answer
  // is neither used nor deleted here afterwards.
  const size_t length = ippLength(answer);
  smart_ptr<response> r(new response(client.service, post, 1, 1, true, answer));
  ASSERT_TRUE(r->send(200, "application/ipp"));
  // Unlike the text answers, the content type has no charset added.
  const std::string headers = "HTTP/1.1 200 \r\nDate: <date>\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=10\r\n"
                              "Content-Type: application/ipp\r\nContent-Length: " +
                              std::to_string(length) + "\r\n\r\n";
  const std::string got = withoutDate(client.read(headers.size() + length));
  ASSERT_EQ(got.substr(0, headers.size()), headers);
  ASSERT_EQ(got.size(), headers.size() + length);

  // The body is the message itself.
  ipp_t* read = ippNew();
  // The received body and how far the IPP library has read into it.
  struct cursor {
    std::string bytes;
    size_t at = 0;
  } in{got.substr(headers.size())};
  auto reader = [](void* context, ipp_uchar_t* data, size_t n) -> ssize_t {
    auto* c = static_cast<cursor*>(context);
    // Never copies past the end: with 3 bytes left and 8 asked for it gives 3, and after that 0,
    // which tells the library that the input is over.
    n = std::min(n, c->bytes.size() - c->at);
    memcpy(data, c->bytes.data() + c->at, n);
    c->at += n;
    return static_cast<ssize_t>(n);
  };
  // IPP_STATE_DATA means that the attributes were read through to their end tag, so a body cut
  // short would not pass.
  EXPECT_EQ(ippReadIO(&in, reader, 1, nullptr, read), IPP_STATE_DATA);
  EXPECT_EQ(ippGetRequestId(read), 7);
  EXPECT_EQ(values(read, "status-message"), big);
  ippDelete(read);
}

}  // namespace
