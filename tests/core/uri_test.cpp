/*
 * Checks how uri::parse splits text into public fields, how query looks up a parameter and how
 * escape percent-encodes text. Table rows each get a new uri, because parse adds to the path and
 * parameters already held. Text that cannot be parsed is still kept in text, while the other
 * fields stay at their defaults.
 */
#include "core/uri.h"

#include <gtest/gtest.h>

using pressbridge::uri;

typedef std::vector<std::pair<std::string, std::string>> pairs;

// The default port depends on the exact scheme: http gives 80, https 443, while ipp and upper-case
// HTTP leave 0. The path keeps its escapes, but parameters are decoded: a=b+c becomes "b c" and
// %41%42 becomes "AB".
TEST(uri, parsesFromTable) {
  struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    pairs parameters;
  } cases[] = {
      {"http://Example.COM/jobs/list?internalID=12&all", "http", "Example.COM", 80, "/jobs/list",
       {{"internalID", "12"}, {"all", ""}}},
      {"https://printer.local", "https", "printer.local", 443, "", {}},
      {"https://printer.local:8443/x", "https", "printer.local", 8443, "/x", {}},
      {"http://h:6631/", "http", "h", 6631, "/", {}},
      {"ipp://h/printer/abc", "ipp", "h", 0, "/printer/abc", {}},
      {"ipp://h:631/printer/abc", "ipp", "h", 631, "/printer/abc", {}},
      {"HTTP://h/", "HTTP", "h", 0, "/", {}},
      {"http://[::1]:8080/a", "http", "::1", 8080, "/a", {}},
      {"http://h/a%20b/c", "http", "h", 80, "/a%20b/c", {}},
      {"http://h/p?a=b+c&d=%41%42&a=second", "http", "h", 80, "/p", {{"a", "b c"}, {"d", "AB"}, {"a", "second"}}},
      {"http://h/p?name=", "http", "h", 80, "/p", {{"name", ""}}},
  };
  for (const auto& c : cases) {
    uri u;
    u.parse(c.text);
    EXPECT_EQ(u.text, c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.parameters, c.parameters) << c.text;
  }
}

TEST(uri, queryFindsTheFirstExactName) {
  uri u;
  u.parse("http://h/jobs?internalID=12&flag&internalID=13");
  EXPECT_EQ(u.query("internalID"), "12");
  // A parameter without a value and a missing one both give an empty text, so query cannot tell
  // them apart.
  EXPECT_EQ(u.query("flag"), "");
  EXPECT_EQ(u.query("InternalID"), "");
  EXPECT_EQ(u.query("missing"), "");
  // Equal addresses show that a miss returns a reference to one empty string shared between
  // objects, not owned by the temporary uri.
  EXPECT_EQ(&u.query("missing"), &uri().query("other"));
}

TEST(uri, textThatIsNoURILeavesTheFields) {
  for (const char* text : {"http://exa mple/", "http://h:80x/", "::"}) {
    uri u;
    u.parse(text);
    EXPECT_EQ(u.text, text);
    EXPECT_EQ(u.scheme, "") << text;
    EXPECT_EQ(u.host, "") << text;
    EXPECT_EQ(u.port, 0) << text;
    EXPECT_EQ(u.path, "") << text;
    EXPECT_TRUE(u.parameters.empty()) << text;
  }
}

TEST(uri, parsingAgainAppends) {
  uri u;
  u.parse("http://h/a?x=1");
  u.parse("http://g/b?y=2");
  EXPECT_EQ(u.host, "g");
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.parameters, (pairs{{"x", "1"}, {"y", "2"}}));
}

// Bytes are escaped singly, so the two UTF-8 bytes of é give %C3%A9.
TEST(uri, escapesFromTable) {
  struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"John Smith", "John%20Smith"},
      {"a/b", "a%2Fb"},
      {"+&=?#%@:", "%2B%26%3D%3F%23%25%40%3A"},
      {"\r\n", "%0D%0A"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"\xee\x85\x8e", "%EE%85%8E"},
      {"!*'()", "%21%2A%27%28%29"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri::escape(c.text), c.escaped) << c.text;
  std::string longText(5000, ' ');
  EXPECT_EQ(uri::escape(longText.c_str()).size(), 15000u);
}
