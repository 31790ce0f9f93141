// Reception of requests on an AirPrint connection: the checks at the end of
// the headers, the scan of IPP bodies however they are cut, the document
// file, and the bounds on what a peer may send.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <fstream>
#include <sstream>
#include "request_support.h"

using namespace requesttest;

namespace {

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new spoolEnvironment);

// Drives a server connection from the client's end of a socket pair and checks the answers byte by
// byte or by status. Each test first makes a listener, then a clientLink on it, and sends raw
// request text. Some then take the server's own request object through lastRequest to see what was
// parsed and stored. The table tests share one body over many inputs, while the TLS tests run the
// client on a thread of its own, because the test's thread has to run the loop that serves the
// connection. Tests that send bodies also check that no spool file is left behind.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text is a whole raw request. The status alone doesn't tell whether the connection ends: PUT
// and unsupported JSON both give 400, but only PUT closes, so the two are stated separately.
struct headerCase {
  const char* name;
  std::string text;
  int status;
  bool closes;
};

class headers : public ::testing::TestWithParam<headerCase> {};

TEST_P(headers, AnsweredAtTheEndOfTheHeaders) {
  const headerCase& t = GetParam();
  // The listener must exist before the link that is made on it, and as a local declared first it
  // also outlives the link.
  runloop_support::listener l;
  clientLink c(l);
  answer a = roundTrip(c, t.text);
  EXPECT_EQ(a.status, t.status) << a.head;
  // Where the request can't be framed or its method isn't served, the connection must end, so that
  // bytes still to come are not read as another request.
  if (t.closes) {
    EXPECT_TRUE(closesSoon(c));
  } else {
    // Still served: a second request gets its answer.
    answer again = roundTrip(c, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(again.status, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    reception, headers,
    ::testing::Values(
        headerCase{"Version2", "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 505, true},
        headerCase{"NoHost", "GET /job HTTP/1.1\r\n\r\n", 400, true},
        // Header names are compared without regard to case.
        headerCase{"LowerCaseHost", "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n", 404, false},
        headerCase{"UpperCaseHost", "GET / HTTP/1.1\r\nHOST: localhost\r\n\r\n", 404, false},
        // A blank before the colon: another reader would frame the body
        // differently, so the request is refused.
        headerCase{"SpaceBeforeColon",
                   "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length : 5\r\n\r\nhello", 400, true},
        headerCase{"TabInName", "GET / HTTP/1.1\r\nHost: localhost\r\nX\tY: z\r\n\r\n", 400, true},
        // Not a switch to TLS: no 101, the request is served as it is.
        headerCase{"UpgradeToH2c",
                   "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                   "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n",
                   200, false},
        headerCase{"UpgradeToWebSocket",
                   "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                   404, false},
        // An IPP request whatever the case of its type and with parameters.
        headerCase{"IppWithCharset", post(sampleIPP(), "application/ipp; charset=utf-8"), 200, false},
        headerCase{"IppInCapitals", post(sampleIPP(), "Application/IPP"), 200, false},
        headerCase{"IppLowerCaseName",
                   "POST / HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/ipp\r\ncontent-length: " +
                       std::to_string(sampleIPP().size()) + "\r\n\r\n" + sampleIPP(),
                   200, false},
        headerCase{"IppPrefixOnly", post(sampleIPP(), "application/ippx"), 400, false},
        // Served: HTTP/1.0 needs no Host.
        headerCase{"NoHostInHTTP10", "GET / HTTP/1.0\r\n\r\n", 404, false},
        headerCase{"Put", "PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 400, true},
        headerCase{"Delete", "DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, true},
        headerCase{"Trace", "TRACE / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, true},
        headerCase{"Connect", "CONNECT localhost:6631 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, true},
        headerCase{"GetRoot", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, false},
        headerCase{"HeadRoot", "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false},
        headerCase{"HeadIcon", "HEAD /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false},
        headerCase{"HeadOther", "HEAD /other HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, false},
        headerCase{"Options", "OPTIONS /anything HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false},
        headerCase{"PostJson", post("{}", "application/json"), 400, false}),
    [](const ::testing::TestParamInfo<headerCase>& info) { return std::string(info.param.name); });

TEST(reception, HeadAnswersCarryTheirType) {
  runloop_support::listener l;
  clientLink c(l);
  EXPECT_NE(roundTrip(c, "HEAD /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n").head.find("Content-Type: image/png"),
            std::string::npos);
  // HEAD on the root answers 200 with a type, although GET on the same path gives 404 in the table
  // above. The two requests here also share one connection.
  EXPECT_NE(roundTrip(c, "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n").head.find("Content-Type: text/html"),
            std::string::npos);
}

// The header is one full line without its line end. An interim answer is due only if the token is
// exactly 100-continue, in any letter case, and the body has not come yet; "100-continued" must
// not count.
struct expectCase {
  const char* name;
  const char* header;
  bool withBody;  // the body comes with the headers
  bool interim;
};

class expect : public ::testing::TestWithParam<expectCase> {};

TEST_P(expect, InterimAnswerOnlyForContinueAndABodyStillToCome) {
  const expectCase& t = GetParam();
  runloop_support::listener l;
  clientLink c(l);
  const std::string body = sampleIPP();
  const std::string head = std::string("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n") +
                           t.header + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Passed to each read on this connection, so the answers are taken one after another from the
  // same stream.
  std::string pending;
  if (t.withBody) {
    c.send(head + body);
  } else {
    c.send(head);
    // Up to three seconds are allowed for an expected 100. Where none is due, the test waits half
    // a second for nothing, and a status of 0 means that no answer came.
    answer first = readAnswer(c, pending, t.interim ? 3000 : 500);
    EXPECT_EQ(first.status, t.interim ? 100 : 0);
    // The body still goes through to an answer.
    c.send(body);
  }
  // When the body came with the headers this is the first read, so a needless 100 would show up
  // here in place of the 200.
  EXPECT_EQ(readAnswer(c, pending).status, 200);
  // Nothing else came behind it: the next answer is the next request's.
  c.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(readAnswer(c, pending).status, 200);
}

INSTANTIATE_TEST_SUITE_P(reception, expect,
                         ::testing::Values(expectCase{"Exact", "Expect: 100-continue", false, true},
                                           expectCase{"ExactWithTheBody", "Expect: 100-continue", true, false},
                                           expectCase{"LowerCaseName", "expect: 100-continue", false, true},
                                           expectCase{"CapitalC", "Expect: 100-Continue", false, true},
                                           expectCase{"OtherToken", "Expect: 100-continued", false, false}),
                         [](const ::testing::TestParamInfo<expectCase>& info) { return std::string(info.param.name); });

// The document is put straight behind the IPP attributes. Its text holds a zero byte and the bytes
// 3 and 1, which are tags in an attribute section: a scan that ran past the first end tag would
// take them for more attributes. The length of 15 is given because the zero would otherwise cut
// the string short.
struct scanCase {
  const char* name;
  bool oneBytePerChunk;
  std::string document;
};

class scan : public ::testing::TestWithParam<scanCase> {};

TEST_P(scan, AttributesDecodedAndTheRestIsTheDocument) {
  const scanCase& t = GetParam();
  runloop_support::listener l;
  clientLink c(l);
  const std::string body = sampleIPP() + t.document;
  // With one byte per chunk each tag, length and value is split at every possible place, so the
  // scan has to carry its state from one read to the next. The result must be the same as in one
  // piece.
  answer a = roundTrip(c, t.oneBytePerChunk ? postOneBytePerChunk(body) : post(body));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.ippStatus(), 0x0406);  // no such printer
  smart_ptr<request> r = lastRequest(c);
  ASSERT_TRUE(r);
  // Reached even when no document follows: the end tag alone moves the scan on.
  EXPECT_EQ(r->scanState, request::scanDocument);
  EXPECT_EQ(ippGetOperation(r->ipp), IPP_OP_GET_PRINTER_ATTRIBUTES);
  EXPECT_EQ(ippGetRequestId(r->ipp), 7);
  ipp_attribute_t* requested = ippFindAttribute(r->ipp, "requested-attributes", IPP_TAG_KEYWORD);
  ASSERT_NE(requested, nullptr);
  ASSERT_EQ(ippGetCount(requested), 2);  // the second value came with a name length of 0
  EXPECT_STREQ(ippGetString(requested, 1, nullptr), "printer-state");
  ipp_attribute_t* empty = ippFindAttribute(r->ipp, "job-name", IPP_TAG_NAME);
  ASSERT_NE(empty, nullptr);  // a value length of 0, and the next tag after it
  EXPECT_STREQ(ippGetString(empty, 0, nullptr), "");
  // The kept bytes are exactly the attributes, end tag included, with none of the document in
  // them.
  EXPECT_EQ(r->headerBytes.size(), sampleIPP().size());
  // Not a job, and for no printer: whatever follows the attributes is
  // never written.
  EXPECT_TRUE(r->documentPath.wide.empty());
  EXPECT_TRUE(spoolFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(reception, scan,
                         ::testing::Values(scanCase{"OneChunk", false, std::string("%PDF-1.4\0\3\x01 end", 15)},
                                           scanCase{"OneBytePerChunk", true, std::string("%PDF-1.4\0\3\x01 end", 15)},
                                           scanCase{"NoDocument", false, ""},
                                           scanCase{"NoDocumentOneBytePerChunk", true, ""}),
                         [](const ::testing::TestParamInfo<scanCase>& info) { return std::string(info.param.name); });

TEST(reception, MovedDocumentIsKept) {
  runloop_support::listener l;
  clientLink c(l);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "not moved");
    // Made directly on the connection's service, with no HTTP sent, so that only what happens to
    // the file at the request's end is tested.
    smart_ptr<request> r(new request(c.service));
    wchar_t name[MAX_PATH];
    // With 0 as its number the Windows call picks a unique name and creates the file; a return of
    // 0 means failure.
    ASSERT_NE(GetTempFileNameW(pressbridge::ustring(spoolFolder()).wide.c_str(), L"ipp", 0, name), 0u);
    r->documentPath = pressbridge::ustring(name);
    const std::string path = r->documentPath.utf8();
    // The stream is a temporary and closes at the end of this statement, so the file is written
    // and closed before the request lets go of it.
    std::ofstream(path) << "document";
    r->documentMoved = moved;
    // Drops the only reference the test holds. The request's end deletes the document file, unless
    // documentMoved says that it now belongs to someone else.
    r = nullptr;
    EXPECT_EQ(std::filesystem::exists(path), moved);
    // Clears up the moved case. In the other the file is already gone, and remove just returns
    // false.
    std::filesystem::remove(path);
  }
}

// The fixed start of an IPP request: version 2.0, operation 0x000b, which is
// Get-Printer-Attributes, and request-id 1. The length is given because the text contains zero
// bytes.
std::string header8() { return std::string("\x02\x00\x00\x0b\x00\x00\x00\x01", 8); }

struct badCase {
  const char* name;
  std::string body;
  int status;
};

class badBody : public ::testing::TestWithParam<badCase> {};

// Both kinds of bad body get an HTTP error instead of an IPP answer, and the connection ends: 400
// for attributes that can't be decoded, 413 for too many bytes of them.
TEST_P(badBody, AnsweredAndClosed) {
  const badCase& t = GetParam();
  runloop_support::listener l;
  clientLink c(l);
  answer a = roundTrip(c, post(t.body));
  EXPECT_EQ(a.status, t.status);
  EXPECT_TRUE(closesSoon(c));
  EXPECT_TRUE(spoolFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    reception, badBody,
    ::testing::Values(
        // An additional value with no attribute before it.
        badCase{"Undecodable", header8() + std::string("\x01\x44\x00\x00\x00\x01x\x03tail", 13), 400},
        badCase{"AttributesOverTheCap",
                [] {
                  std::string b = header8() + "\x01";
                  // Each turn adds 6 + 65535 = 65541 bytes and the loop stops once the cap is
                  // passed, so the limit is crossed before the end tag is reached.
                  while (b.size() <= request::maxHeaderBytes) {
                    // A text attribute named "n": tag 0x41, name length 1, the name, and a value
                    // length of 0xffff, the largest that two bytes can hold.
                    b += std::string("\x41\x00\x01n\xff\xff", 6);
                    b += std::string(0xffff, 'v');
                  }
                  return b + "\x03";
                }(),
                413}),
    [](const ::testing::TestParamInfo<badCase>& info) { return std::string(info.param.name); });

// The sample request with one more operation attribute: a collection
// nested `depth` levels.
std::string nestedCollections(int depth) {
  std::string b = sampleIPP();
  b.pop_back();  // its end-of-attributes tag
  // Opens the outermost collection: tag 0x34, name length 1, the name "m" and an empty value.
  b += std::string("\x34\x00\x01m\x00\x00", 6);
  // Starts at 1 because one level is already open. Each turn writes a member name (0x4a, no name,
  // the value "m") and a nested 0x34 with neither name nor value. For a depth of 2 that is 6 + 11
  // bytes, and then two end tags of 5 bytes each.
  for (int level = 1; level < depth; ++level) b += std::string("\x4a\x00\x00\x00\x01m\x34\x00\x00\x00\x00", 11);
  // One endCollection, 0x37, for each level, so the nesting is balanced and only its depth can be
  // the reason for a refusal.
  for (int level = 0; level < depth; ++level) b += std::string("\x37\x00\x00\x00\x00", 5);
  return b + "\x03";
}

// The limit lies between 16 and 17 levels: 16 are decoded and give 0x0406, as for any unknown
// printer, while 17 give 0x0400 and end the connection. The cases with thousands of levels check
// that the depth is found without descending into it.
struct nestingCase {
  const char* name;
  std::string body;
  int ippStatus;
  bool closes;
};

class nesting : public ::testing::TestWithParam<nestingCase> {};

TEST_P(nesting, DeepCollectionsRefusedBeforeDecoding) {
  const nestingCase& t = GetParam();
  runloop_support::listener l;
  clientLink c(l);
  answer a = roundTrip(c, post(t.body));
  // The refusal is an IPP answer, so HTTP still says 200 and the error stands in the IPP status.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.ippStatus(), t.ippStatus);
  // Bytes 4 to 7 of an IPP message are its request-id. The refused request must still be answered
  // under its own number, 7, so the client can match the two.
  EXPECT_EQ(a.body.substr(4, 4), std::string("\0\0\0\7", 4));  // its request-id
  if (t.closes) EXPECT_TRUE(closesSoon(c));
}

INSTANTIATE_TEST_SUITE_P(
    reception, nesting,
    ::testing::Values(
        // Decoded, and answered as any request for no such printer.
        nestingCase{"Two", nestedCollections(2), 0x0406, false},
        nestingCase{"Sixteen", nestedCollections(16), 0x0406, false},
        nestingCase{"Seventeen", nestedCollections(17), 0x0400, true},
        nestingCase{"EightThousand", nestedCollections(8000), 0x0400, true},
        nestingCase{"HundredThousand", nestedCollections(100000), 0x0400, true},
        // An extension tag standing for begCollection counts as one.
        nestingCase{"ExtendedTags",
                    [] {
                      std::string b = sampleIPP();
                      b.pop_back();
                      // The tag 0x7f says that the real tag follows in four bytes, here
                      // 0x00000034. All 17 are opened and none is closed, so a count that looked
                      // only at single-byte tags would see no nesting at all.
                      for (int level = 0; level < 17; ++level)
                        b += std::string("\x7f\x00\x00\x00\x34\x00\x01m\x00\x00", 10);
                      return b + "\x03";
                    }(),
                    0x0400, true}),
    [](const ::testing::TestParamInfo<nestingCase>& info) { return std::string(info.param.name); });

struct boundCase {
  const char* name;
  uint64_t maxDocument;
  uint64_t minFree;
};

class documentBound : public ::testing::TestWithParam<boundCase> {};

TEST_P(documentBound, RefusedDeletedAndClosed) {
  const boundCase& t = GetParam();
  // Both limits are static and shared by all requests in the process. They are put back as soon as
  // the answer is in, before the checks, so later tests run with the usual ones.
  const uint64_t savedMax = request::maxDocumentBytes, savedFree = request::minFreeDiskBytes;
  request::maxDocumentBytes = t.maxDocument;
  request::minFreeDiskBytes = t.minFree;
  runloop_support::listener l;
  clientLink c(l);
  // A document of 200000 bytes against a bound of 100000. The free disk limit is 0 in this case,
  // so only the size can cause the refusal.
  answer a = roundTrip(c, post(sampleIPP() + std::string(200000, 'd')));
  request::maxDocumentBytes = savedMax;
  request::minFreeDiskBytes = savedFree;
  EXPECT_EQ(a.status, 200);
  // The IPP status for a request that is too large, carried in an HTTP 200. The connection closes
  // after it, and nothing may stay in the spool folder.
  EXPECT_EQ(a.ippStatus(), 0x0408);
  EXPECT_TRUE(closesSoon(c));
  EXPECT_TRUE(spoolFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(reception, documentBound,
                         ::testing::Values(boundCase{"OverTheBound", 100000, 0}),
                         [](const ::testing::TestParamInfo<boundCase>& info) { return std::string(info.param.name); });

TEST(reception, PasswordsIgnoredOverPlainHTTP) {
  runloop_support::listener l;
  clientLink c(l);
  // "user:secret"
  roundTrip(c, "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  smart_ptr<request> r = lastRequest(c);
  ASSERT_TRUE(r);
  // The header is well formed, yet nothing of it is kept in the request, not even its raw value.
  // The next test sends the same header inside TLS, where it counts.
  EXPECT_TRUE(r->user.empty());
  EXPECT_TRUE(r->password.empty());
  EXPECT_TRUE(r->authorization.empty());
}

TEST(reception, UpgradeHeaderSwitchesToTLSAndCredentialsCountThere) {
  runloop_support::listener l;
  clientLink c(l);
  timeval limit{10, 0};
  // Bounds each blocking read of the client thread at ten seconds, so a server that stays silent
  // can't keep the join below waiting for ever.
  setsockopt(c.pair->peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string interim;
  bool connected = false;
  // The handshake blocks until the server replies, and the server runs in this test's own loop. On
  // one thread the two would wait for each other.
  std::thread client([&] {
    c.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: TLS/1.0\r\n\r\n");
    char buffer[512];
    // Reads one byte at a time and stops at the blank line, so nothing that follows the 101 is
    // taken from the socket before OpenSSL gets it.
    while (interim.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.pair->peer, buffer, 1, 0);
      if (n <= 0) break;
      interim.append(buffer, 1);
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, static_cast<int>(c.pair->peer));
    connected = SSL_connect(ssl) == 1;
    if (connected) {
      // "user:secret"
      const std::string next =
          "OPTIONS * HTTP/1.1\r\nHost: through-tls\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n";
      SSL_write(ssl, next.data(), static_cast<int>(next.size()));
      // Waits for the answer before the session is freed, so the request has been served by then.
      SSL_read(ssl, buffer, sizeof buffer);
    }
    // Frees the session but leaves the socket open, since SSL_set_fd doesn't hand over ownership;
    // the link still holds it.
    SSL_free(ssl);
    SSL_CTX_free(context);
  });
  // The host name through-tls marks the second request, as the upgrade itself came with localhost.
  // The loop runs until that request is there and finished.
  const bool secured = runUntil(
      [&] {
        smart_ptr<request> r = lastRequest(c);
        return r && r->host == "through-tls" && !c.service->inRequest;
      },
      10000);
  // Joined before the checks, because the thread writes the variables they read, and because an
  // ASSERT that returned with the thread still joinable would end the process.
  client.join();
  EXPECT_EQ(interim.rfind("HTTP/1.1 101\r\n", 0), 0u) << interim;
  EXPECT_TRUE(connected);
  ASSERT_TRUE(secured);
  EXPECT_EQ(lastRequest(c)->user, "user");
  EXPECT_EQ(lastRequest(c)->password, "secret");
}

}  // namespace

namespace {

// An HTTP answer read through TLS: its head and its Content-Length of body.
std::string readAnswer(SSL* ssl) {
  std::string got;
  char buffer[4096];
  // Looks at what is already there before each read, so it never waits for bytes beyond a complete
  // answer. With the blank line at 80 and a Content-Length of 20, it returns once 80 + 4 + 20 =
  // 104 bytes are in.
  for (;;) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      // A length found behind the end of the head belongs to the body's text, so it is ignored; a
      // head without one counts as having no body.
      const size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) return got;
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // On an error, a timeout or a closed session the caller gets what has come so far, which may
    // be empty.
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// The flags place the body: inside TLS, in the clear with the head, or, if both are false, in the
// clear after the 101 and before the handshake.
struct upgradeCase {
  const char* name;
  bool expect;        // Expect: 100-continue
  bool bodyInTLS;     // else in the clear, before the handshake
  bool bodyWithHead;  // in the clear, in the head's write
  int pause;          // milliseconds between the 101 (or the handshake) and the body
};

}  // namespace

// A body that follows the head of an upgrade is read where the client
// writes it, in the clear before its handshake (as a client that wrote its
// request before reading the 101) or inside TLS after it, and the request
// is answered inside TLS; an Upgrade inside TLS is a plain request.
TEST(reception, TheBodyOfAnUpgradeIsReadWhereverItComesAndAnsweredInsideTLS) {
  const upgradeCase cases[] = {
      {"inside TLS, 50 ms after the handshake", false, true, false, 50},
      {"inside TLS, after 100 and 101", true, true, false, 0},
      {"in the clear after 100 and 101, then the handshake", true, false, false, 20},
      {"in the clear with the head", false, false, true, 0},
  };
  const std::string body = sampleIPP();
  // Each case gets its own listener and link, as the connection of the case before it has already
  // gone over to TLS.
  for (const upgradeCase& t : cases) {
    SCOPED_TRACE(t.name);
    runloop_support::listener l;
    clientLink c(l);
    timeval limit{10, 0};
    setsockopt(c.pair->peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string interim, answer, plainAgain;
    bool connected = false;
    std::thread client([&] {
      std::string head = "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n"
                         "Content-Type: application/ipp\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n" + (t.expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
      c.send(t.bodyWithHead ? head + body : head);
      // Up to the end of the 101.
      char byte;
      // Waits for the blank line that comes after "101". A 100 Continue may arrive first, and its
      // own blank line must not end the loop.
      while (interim.find("101") == std::string::npos ||
             interim.find("\r\n\r\n", interim.find("101")) == std::string::npos) {
        // On a timeout or a closed connection the thread gives up here, which leaves connected
        // false and both answers empty for the checks.
        if (::recv(c.pair->peer, &byte, 1, 0) != 1) return;
        interim += byte;
      }
      // The server must take exactly the Content-Length of these bytes as the body; what follows
      // on the same socket is the start of the handshake.
      if (!t.bodyInTLS && !t.bodyWithHead) {
        std::this_thread::sleep_for(std::chrono::milliseconds(t.pause));
        c.send(body);
      }
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, static_cast<int>(c.pair->peer));
      connected = SSL_connect(ssl) == 1;
      if (connected) {
        if (t.bodyInTLS) {
          std::this_thread::sleep_for(std::chrono::milliseconds(t.pause));
          SSL_write(ssl, body.data(), static_cast<int>(body.size()));
        }
        answer = readAnswer(ssl);
        // Asks for an upgrade once more on a connection that is already in TLS. It must be served
        // as an ordinary request with 200, not with another 101.
        const std::string again = "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: TLS/1.2\r\n\r\n";
        SSL_write(ssl, again.data(), static_cast<int>(again.size()));
        plainAgain = readAnswer(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
    });
    // plainAgain is the last thing the client fills in, so the loop runs until the whole exchange
    // is over, or for ten seconds if a step fails.
    runUntil([&] { return !plainAgain.empty(); }, 10000);
    client.join();
    const std::string switching =
        "HTTP/1.1 101\r\nConnection: Upgrade, Keep-Alive\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nKeep-Alive: timeout=10\r\n"
        "Content-Length: 0\r\n\r\n";
    // Compared in full: one 100 where it was asked for, then the 101, and nothing else in the
    // clear.
    EXPECT_EQ(interim, (t.expect ? std::string("HTTP/1.1 100 Continue\r\n\r\n") : std::string()) + switching);
    EXPECT_TRUE(connected);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    const std::string ippAnswer = answer.substr(answer.find("\r\n\r\n") + 4);
    // The check that follows reads bytes 4 to 7, so the answer must have at least 8; a shorter one
    // ends the test here.
    ASSERT_GE(ippAnswer.size(), 8u);
    EXPECT_EQ(ippAnswer.substr(4, 4), std::string("\0\0\0\7", 4));  // the body's request-id
    EXPECT_EQ(plainAgain.rfind("HTTP/1.1 200 ", 0), 0u) << plainAgain;
    // Neither the change to TLS nor the second request may make the server close the connection.
    EXPECT_EQ(c.closedCalls, 0);
  }
}
