// What the real program answers to Get-Printer-Attributes as CUPS's clients
// ask it: "all" without media-col-database unless it is named, a PPD with
// every paper from `driverless`, and a change of a printer's row in the
// very next answer.
#include <gtest/gtest.h>
#include <cups/cups.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>
#include "integration/ipp_service.h"

using namespace ipptest;

namespace {

// Three tests question the service through different clients: ipptool, the driverless command and
// libcups. The first two only read, while the last stores a row of its own with updatePrinter,
// changes it step by step and reads single attributes back through one libcupsClient. Each step
// starts from what the earlier ones left in the row, and the row is removed at the end.
TEST_F(ippService, AllLeavesOutTheMediaDatabaseUnlessNamed) {
  for (const std::string& q : testQueues) {
    SCOPED_TRACE(q);
    std::string out;
    EXPECT_EQ(ipptool({"-tv", uriOf(q), ourFile("media-col-database.test")}, &out), 0) << out;
  }
}

TEST_F(ippService, DriverlessMakesAPPDWithEveryPaper) {
  const Json::Value& row = rows.at("pressbridge-color");
  std::string ppd;
  ASSERT_EQ(runCommand({"timeout", "60", "driverless", "cat", uriOf("pressbridge-color")}, "", &ppd), 0) << ppd;
  ASSERT_FALSE(row["media"].empty());
  int enabled = 0;
  for (const Json::Value& paper : row["media"]) {
    if (!paper["enabled"].asBool()) continue;
    ++enabled;
    // Each size's PageSize code holds its dimensions in points, whole or
    // with decimals.
    auto points = [](const Json::Value& v) {
      // Sizes are in hundredths of a millimetre, so 21590 gives 612 points. The cast cuts decimals
      // off, and the tiny addition keeps a result just under a whole number from losing a point.
      // 21000 gives 595, and the optional group lets 595.28 match too.
      return std::to_string(static_cast<int>(v.asInt() * 72.0 / 2540 + 1e-6)) + "(\\.[0-9]+)?";
    };
    const std::regex size("PageSize\\[" + points(paper["width"]) + " " + points(paper["height"]) + "\\]");
    EXPECT_TRUE(std::regex_search(ppd, size)) << paper << ppd;
  }
  // Without this, a row with every paper switched off would pass with nothing compared.
  EXPECT_GT(enabled, 0);
}

// One Get-Printer-Attributes through libcups on a keep-alive connection.
struct libcupsClient {
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  ~libcupsClient() {
    if (http != nullptr) httpClose(http);
  }
  std::string ask(const std::string& uri, const char* name) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    // cupsDoRequest frees the request, so only the response is deleted here. The URI must contain
    // "/printer/", because substr throws when find returns npos.
    ipp_t* response = cupsDoRequest(http, request, uri.substr(uri.find("/printer/")).c_str());
    // This text and "(absent)" tell a failed request from a missing attribute; neither contains a
    // value the cases look for.
    std::string text = "(no answer)";
    if (response != nullptr) {
      ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
      char value[4096] = "(absent)";
      if (a != nullptr) ippAttributeString(a, value, sizeof value);
      text = value;
      ippDelete(response);
    }
    return text;
  }
};

TEST_F(ippService, ARowChangeIsInTheVeryNextAnswer) {
  Json::Value desk;
  for (const char* key : {"location", "make", "model", "color", "duplex", "copy", "formats", "media", "state"})
    desk[key] = rows.at("pressbridge-mono")[key];
  // The last group of a uuid has twelve digits, and adding the process id keeps it so: 4321 gives
  // 100000004321.
  desk["uuid"] = "6e0c3b1e-0000-4000-8000-" + std::to_string(100000000000 + getpid());
  desk["name"] = "pressbridge-answers";
  desk["displayName"] = "pb-answers-" + std::to_string(getpid());
  desk["action"] = 0;
  desk["enabled"] = true;
  desk["reasons"] = 0;
  ASSERT_TRUE(updatePrinter(desk, 2));
  ASSERT_TRUE(waitForRows({"pressbridge-answers"}));
  const std::string uri = uriOf("pressbridge-answers");
  libcupsClient client;
  ASSERT_NE(client.http, nullptr);
  // These starting values prove that the later "false" and "media-empty-warning" come from the
  // changes.
  ASSERT_EQ(client.ask(uri, "printer-is-accepting-jobs"), "true");
  ASSERT_EQ(client.ask(uri, "printer-state-reasons"), "none");

  Json::Value paper;
  paper["name"] = "na_index-4x6_4x6in";
  paper["klass"] = 1;
  paper["width"] = 10160;
  paper["height"] = 15240;
  paper["enabled"] = true;
  struct testCase {
    const char* what;
    std::function<void(Json::Value&)> change;
    const char* attribute;
    std::string expected;  // a part of the value
  } cases[] = {
      {"sharing switched off", [](Json::Value& r) { r["enabled"] = false; }, "printer-is-accepting-jobs", "false"},
      {"a paper added", [&](Json::Value& r) { r["media"].append(paper); }, "media-supported", "na_index-4x6_4x6in"},
      {"out of paper", [](Json::Value& r) { r["reasons"] = 1 << 7; }, "printer-state-reasons", "media-empty-warning"},
  };
  // The first update used 2, so the cases take 3, 4 and 5 and the removal gets 6.
  int id = 3;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The changes add up in desk: the paper is added while sharing is already off.
    c.change(desk);
    ASSERT_TRUE(updatePrinter(desk, id++));
    EXPECT_NE(client.ask(uri, c.attribute).find(c.expected), std::string::npos) << client.ask(uri, c.attribute);
  }

  Json::Value request;
  request["method"] = "removePrinter";
  request["params"].append(desk);
  request["id"] = id;
  EXPECT_TRUE(call(Json::FastWriter().write(request), id));
}

}  // namespace
