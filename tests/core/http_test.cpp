/*
 * Sends raw HTTP bytes through a local socket pair to a server connection and checks which
 * messages come out, then checks header parsing and the value helpers on directly built objects.
 * In most connection tests the client end writes, the run loop lets the server read and parse, and
 * each completed message is copied into the server's list for the test to inspect. Nothing arrives
 * until the run loop turns, so a test first waits on a count or a flag and then looks at the
 * results.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "core/log.h"
#include "core/net_fixture.h"
#include "core/stderr_capture.h"

using net_fixture::listener;
using net_fixture::pair;
using net_fixture::runUntil;
using pressbridge::smart_ptr;
namespace http = pressbridge::http;

namespace {

// Every field is a copy, so an entry can still be inspected after the message it came from has
// been released.
struct recorded {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int contentLength = -1;
  std::string body;
};

// Keeps a reference to the server's list, so the server has to outlive its messages.
class recording_message : public http::message {
 public:
  explicit recording_message(std::vector<recorded>& done) : done(done) {}
  int urlWasReceived(http_parser* parser, const char* at, size_t length) override {
    // The parser may deliver a URL in several pieces when it is split across reads, so the pieces
    // are appended rather than assigned.
    url.append(at, length);
    return 0;
  }
  int messageWasReceived(http_parser* parser) override {
    done.push_back({url, headers, contentLength, std::string(body.begin(), body.end())});
    return 0;
  }
  std::vector<recorded>& done;
  std::string url;
};

// A server connection that records its messages and counts what it read.
class recording_server : public http::server {
 public:
  recording_server(pressbridge::socket& accepted, pressbridge::socket::closed_callback closed)
      : http::server(accepted, std::move(closed)) {}

  // A new object per call keeps the URL and headers of one request out of the next, while all of
  // them write to the same list.
  smart_ptr<http::message> createMessage() override { return new recording_message(messages); }
  int recv(char* buffer, int size, int flags) override {
    int n = http::server::recv(buffer, size, flags);
    // Zero means the peer has closed and a negative value is an error. Adding a negative value to
    // the unsigned total would wrap it.
    if (n > 0) bytesRead += n;
    return n;
  }
  // These hooks do nothing, so a request is recorded but gets no response from here.
  void requestWillBegin(smart_ptr<http::message>&) override {}
  void requestHeadersWereReceived(smart_ptr<http::message>&) override {}
  void requestBodyWasReceived(smart_ptr<http::message>&) override {}
  void requestWasReceived(smart_ptr<http::message>&) override {}
  void responseWasSent(smart_ptr<http::message>&) override {}

  std::vector<recorded> messages;
  size_t bytesRead = 0;
};

// One accepted connection served by a recording_server.
struct served {
  // The callback below captures this object's address, so a served must stay where it was built.
  served() : p(l) {
    server = new recording_server(*p.server, [this](smart_ptr<pressbridge::socket>& s) {
      ++closedCalls;
      // Notes whether the socket handle was still valid at the moment of the callback.
      closedWhileOpen = s->sock != INVALID_SOCKET;
    });
    // The pair stops referring to the accepted socket; from here on the connection is reached
    // through server.
    p.server = nullptr;
  }
  // Out of the run loop before the callback's target goes away.
  ~served() { server->disconnect(); }
  // Sends bytes and waits until the connection has read them.
  void send(const std::string& bytes) {
    // Taken before the write, so that the wait is for growth and send can be called repeatedly:
    // with 40 bytes already read, sending 10 more waits for 50. A failed assertion here leaves
    // only send, not the calling test.
    size_t before = server->bytesRead;
    p.write(bytes);
    ASSERT_TRUE(runUntil([&] { return server->bytesRead >= before + bytes.size(); }));
  }

  // The order of these members matters: p is built from l, and on destruction server is released
  // before the pair and the listener.
  listener l;
  pair p;
  smart_ptr<recording_server> server;
  int closedCalls = 0;
  bool closedWhileOpen = false;
};

// Compares names exactly, case included, and returns the first match. The pointer belongs to the
// recorded entry; a missing header gives null, which EXPECT_STREQ reports as a mismatch.
const char* headerValue(const recorded& m, const std::string& name) {
  for (auto& h : m.headers)
    if (h.first == name) return h.second.c_str();
  return nullptr;
}

}  // namespace

TEST(HttpConnection, TwoPipelinedRequestsGiveTwoMessages) {
  served s;
  // Both requests go out in one write, so the end of the first and the start of the second can sit
  // in the same read buffer.
  s.send(
      "GET /first HTTP/1.1\r\nHost: one\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: two\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_EQ(s.server->messages.size(), 2u);
  EXPECT_EQ(s.server->messages[0].url, "/first");
  EXPECT_STREQ(headerValue(s.server->messages[0], "Host"), "one");
  EXPECT_EQ(s.server->messages[0].headers.size(), 1u);
  EXPECT_EQ(s.server->messages[1].url, "/second");
  EXPECT_STREQ(headerValue(s.server->messages[1], "Host"), "two");
  EXPECT_EQ(s.server->messages[1].contentLength, 3);
  EXPECT_EQ(s.server->messages[1].body, "abc");
}

TEST(HttpConnection, HeaderSplitAcrossReadsIsJoined) {
  const std::string request = "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
  // The request line takes 18 bytes, so the splits fall at 21 ("Con" and "tent-Type"), 36 ("text"
  // and "/plain"), 31 (just after the colon) and 58 (just before the colon).
  const std::vector<size_t> splits = {
      request.find("Content-Type") + 3,   // inside a name
      request.find("text/plain") + 4,     // inside a value
      request.find(": text/plain") + 1,   // between name and value
      request.find("Content-Length") + 14,  // name complete, colon still to come
  };
  for (size_t at : splits) {
    // A new connection for each split, so no parser state carries over from the one before.
    served s;
    s.send(request.substr(0, at));
    // Every split lies before the blank line that ends the headers, so no message can be complete
    // yet. The first send has also waited for its bytes, which keeps the two parts in separate
    // reads.
    EXPECT_TRUE(s.server->messages.empty());
    s.send(request.substr(at));
    ASSERT_EQ(s.server->messages.size(), 1u) << "split at " << at;
    const recorded& m = s.server->messages[0];
    // A piece mistaken for a header of its own would raise this count above two.
    ASSERT_EQ(m.headers.size(), 2u) << "split at " << at;
    EXPECT_STREQ(headerValue(m, "Content-Type"), "text/plain") << "split at " << at;
    EXPECT_EQ(m.contentLength, 2);
    EXPECT_EQ(m.body, "ok");
  }
}

TEST(HttpConnection, LowerCaseContentLengthFramesTheBodyAndIsTaken) {
  served s;
  s.send("POST /x HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello");
  ASSERT_EQ(s.server->messages.size(), 1u);
  EXPECT_EQ(s.server->messages[0].contentLength, 5);
  // The lookup is case sensitive, so this also shows that the name is stored as it was sent.
  EXPECT_STREQ(headerValue(s.server->messages[0], "content-length"), "5");
  EXPECT_EQ(s.server->messages[0].body, "hello");
}

TEST(HttpConnection, PeerCloseCallsTheClosedCallbackOnce) {
  served s;
  s.send("GET / HTTP/1.1\r\n\r\n");
  s.p.closeClient();
  ASSERT_TRUE(runUntil([&] { return s.closedCalls > 0; }));
  // Gives a second callback time to show up before the count is checked.
  net_fixture::runFor(100);
  EXPECT_EQ(s.closedCalls, 1);
  EXPECT_FALSE(s.closedWhileOpen) << "called after the socket was closed";
  s.server->disconnect();
  EXPECT_EQ(s.closedCalls, 1) << "a second disconnect does nothing";
}

namespace {

// Closes its connection as soon as a message is complete.
class closing_message : public http::message {
 public:
  explicit closing_message(http::object* owner, int& messages) : owner(owner), messages(messages) {}
  int messageWasReceived(http_parser*) override {
    ++messages;
    // This runs inside the parser's callback, so parsing returns into a connection that is already
    // closed. The return value of 0 does not tell the parser to stop; ending the delivery is up to
    // the connection.
    owner->disconnect();
    return 0;
  }
  // A plain pointer, so the message does not keep its connection alive.
  http::object* owner;
  int& messages;
};

class closing_server : public recording_server {
 public:
  using recording_server::recording_server;
  // Replaces the recording messages, so the inherited list stays empty and completed is the count
  // to check.
  smart_ptr<http::message> createMessage() override { return new closing_message(this, completed); }
  int completed = 0;
};

}  // namespace

TEST(HttpConnection, CloseFromACallbackEndsTheReadingOnce) {
  listener l;
  pair p(l);
  int closedCalls = 0;
  smart_ptr<closing_server> server =
      new closing_server(*p.server, [&](smart_ptr<pressbridge::socket>&) { ++closedCalls; });
  // Sent together, so that the second request can already be in the buffer when the first one
  // closes the connection.
  p.write("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return closedCalls > 0; }));
  // The peer's close is a second reason to report closure, which must not call the callback again.
  p.closeClient();
  net_fixture::runFor(100);
  EXPECT_EQ(closedCalls, 1);
  EXPECT_EQ(server->completed, 1) << "nothing is delivered after the close";
}

TEST(HttpConnection, ParseErrorClosesTheConnection) {
  served s;
  stderrCapture capture;
  // Written directly instead of through send, because the event to wait for is the close and not a
  // byte count.
  s.p.write("THIS IS NOT HTTP\r\n\r\n");
  ASSERT_TRUE(runUntil([&] { return s.closedCalls > 0; }));
  // The text is 16 characters plus two line ends, 20 bytes. The processed count is left open.
  EXPECT_NE(capture.finish().find("http_parser_execute() failed: bytes read = 20, processed = "), std::string::npos);
  EXPECT_EQ(s.closedCalls, 1);
  EXPECT_EQ(s.p.read(1, 1000), "") << "no HTTP error answer is sent";
}

TEST(HttpConnection, AuthorizationIsNotLoggedInClear) {
  served s;
  // The level is shared by the whole program, so it is set to info again once the output has been
  // captured.
  pressbridge::log::setLevel(pressbridge::log::verbose);
  stderrCapture capture;
  // "alice:secret"
  s.send("GET / HTTP/1.1\r\nAuthorization: Basic YWxcN1T6w3LerkR7\r\nHost: printer\r\n\r\n");
  std::string logged = capture.finish();
  pressbridge::log::setLevel(pressbridge::log::info);
  EXPECT_NE(logged.find("Authorization Basic <redacted>"), std::string::npos);
  EXPECT_EQ(logged.find("YWxcN1T6w3LerkR7"), std::string::npos);
  EXPECT_NE(logged.find("Host printer"), std::string::npos);
  ASSERT_EQ(s.server->messages.size(), 1u);
  // Only the log text is redacted; the message keeps the full value.
  EXPECT_STREQ(headerValue(s.server->messages[0], "Authorization"), "Basic YWxcN1T6w3LerkR7");
}

TEST(HttpMessage, WellKnownHeaders) {
  struct {
    const char* name;
    const char* value;
    // A pointer to member lets one loop check a different field for each row.
    std::string http::message::*field;
  } texts[] = {
      {"Content-Type", "application/ipp", &http::message::contentType},
      {"Host", "printer.local:6631", &http::message::host},
      {"Expect", "100-continue", &http::message::expect},
  };
  for (auto& t : texts) {
    http::message m;
    m.addHeader(t.name, t.value);
    EXPECT_EQ(m.*t.field, t.value) << t.name;
    // Names are compared without regard to case.
    std::string lowerName = t.name, upperName = t.name;
    for (auto& c : lowerName) c = static_cast<char>(tolower(c));
    for (auto& c : upperName) c = static_cast<char>(toupper(c));
    for (const std::string& name : {lowerName, upperName}) {
      http::message other;
      other.addHeader(name, t.value);
      EXPECT_EQ(other.*t.field, t.value) << name;
      EXPECT_EQ(other.headers.size(), 1u);
      EXPECT_FALSE(other.malformed);
    }
    // A blank before the colon makes another name, and a malformed message.
    http::message spaced;
    spaced.addHeader(std::string(t.name) + " ", t.value);
    EXPECT_EQ(spaced.*t.field, "") << t.name;
    EXPECT_TRUE(spaced.malformed) << t.name;
  }
  http::message lowerLength;
  lowerLength.addHeader("content-LENGTH", "7");
  EXPECT_EQ(lowerLength.contentLength, 7);
  struct {
    const char* value;
    int length;
  } lengths[] = {{"42", 42}, {"12abc", 12}, {"abc", 0}, {"99999999999", 2147483647}};
  // Leading digits count and the rest is dropped, so "12abc" gives 12 and "abc" gives 0. A value
  // too large for an int stops at 2147483647 instead of wrapping.
  for (auto& l : lengths) {
    http::message m;
    m.addHeader("Content-Length", l.value);
    EXPECT_EQ(m.contentLength, l.length) << l.value;
  }
}

// The decoded text is split at its first colon, so a:b:c gives user a and password b:c. Without a
// colon both stay empty, while authorization holds the header value unchanged in every case.
TEST(HttpMessage, BasicCredentials) {
  struct {
    const char* value;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic YWxcN1T6w3LerkR7", "alice", "secret"},     // alice:secret
      {"Basic bm9jb2xvbg==", "", ""},                     // nocolon
      {"Basic YTpiOmM=", "a", "b:c"},                     // a:b:c
      {"YWxcN1T6w3LerkR7", "alice", "secret"},            // no scheme word: the whole value
      {"Digest YWxcN1T6w3LerkR7", "alice", "secret"},     // the scheme is not looked at
  };
  for (auto& c : cases) {
    http::message m;
    m.addHeader("Authorization", c.value);
    EXPECT_EQ(m.authorization, c.value);
    EXPECT_EQ(m.user, c.user) << c.value;
    EXPECT_EQ(m.password, c.password) << c.value;
  }
}

// Parameters after a semicolon, outer blanks and case are ignored, then the whole type must match:
// "application/ipp ;x=y" passes, while one letter more or less fails.
TEST(HttpValues, MediaTypesByTypeAndSubtypeOnly) {
  struct {
    const char* value;
    bool ipp;
  } cases[] = {
      {"application/ipp", true},       {"Application/IPP", true},         {"application/ipp; charset=utf-8", true},
      {"application/ipp;charset=utf-8", true}, {" application/ipp ", true}, {"application/ipp ;x=y", true},
      {"application/ippx", false},     {"application/ip", false},         {"application/json", false},
      {"", false},                     {"application", false},            {"text/application/ipp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::isMediaType(c.value, "application/ipp"), c.ipp) << c.value;
}

// isToken compares the entire trimmed value and does not split at commas. listHas does split, and
// its test function compares exactly, so " x ,b" matches only because elements arrive trimmed;
// empty elements, as in "a,,x", do not end the search.
TEST(HttpValues, TokensAndLists) {
  EXPECT_TRUE(http::isToken("100-continue", "100-continue"));
  EXPECT_TRUE(http::isToken("100-Continue", "100-continue"));
  EXPECT_TRUE(http::isToken(" 100-CONTINUE\t", "100-continue"));
  EXPECT_FALSE(http::isToken("100-continue, x", "100-continue"));
  EXPECT_FALSE(http::isToken("", "100-continue"));
  auto isX = [](const std::string& e) { return e == "x"; };
  struct {
    const char* value;
    bool has;
  } lists[] = {{"x", true}, {"a, x", true}, {" x ,b", true}, {"a,,x", true}, {"xa, ax", false}, {"", false}, {",", false}};
  for (const auto& l : lists) EXPECT_EQ(http::listHas(l.value, isX), l.has) << l.value;
}

TEST(HttpStatusText, OnlyTwoHundredIsEmpty) {
  EXPECT_EQ(http::statusText(200), "");
  EXPECT_EQ(http::statusText(404), "Error");
  EXPECT_EQ(http::statusText(999), "Error");
  // Comparing addresses works because both calls return a reference to the same string.
  EXPECT_EQ(&http::statusText(404), &http::statusText(500)) << "one text, made once";
}
