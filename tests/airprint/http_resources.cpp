// The plain HTTP resources of the running service, asked with curl over
// loopback: the job listing as JSON and as an XHTML page (jobs stored in the
// service's database file by this test), the probes, keep-alive, and bad
// requests after which the service still answers.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/database.h"
#include "data/job.h"
#include "data/json_util.h"
#include "data/model.h"
#include "data/printer.h"
#include "integration/service_process.h"
#include "platform/advapi32/run_command.h"

namespace {

using pressbridge::ustring;
using pressbridge::model::job;
using pressbridge::model::job_ptr;

const std::string base = "http://127.0.0.1:6631";

struct reply {
  int status = 0;  // 0 when none came
  std::string head;
  std::string body;
  bool hasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// The answers in what curl -i printed (each with its Content-Length).
std::vector<reply> splitAnswers(std::string text) {
  std::vector<reply> answers;
  while (text.rfind("HTTP/", 0) == 0) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) break;
    reply r;
    r.head = text.substr(0, end + 2);
    r.status = std::atoi(r.head.c_str() + 9);
    size_t length = 0;
    const size_t field = r.head.find("Content-Length: ");
    if (field != std::string::npos) length = std::stoul(r.head.substr(field + 16));
    r.body = text.substr(end + 4, length);
    text.erase(0, end + 4 + r.body.size());
    answers.push_back(r);
  }
  return answers;
}

// One curl request; `options` come before the URL.
reply curl(const std::string& target, const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"curl", "-s", "-i", "--max-time", "10"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(target.rfind("http", 0) == 0 ? target : base + target);
  std::string output;
  runCommand(args, "", &output);
  std::vector<reply> answers = splitAnswers(output);
  return answers.empty() ? reply() : answers.back();
}

reply listing(const std::string& target, const std::string& type = "application/json") {
  return curl(target, {"-H", "Content-Type: " + type});
}

Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(pressbridge::model::json::parse(text, value)) << text;
  return value;
}

std::vector<std::string> uuidsOf(const Json::Value& list) {
  std::vector<std::string> uuids;
  for (const Json::Value& entry : list) uuids.push_back(entry["uuid"].asString());
  return uuids;
}

// The cells of each row of the page.
std::vector<std::vector<std::string>> rowsOf(const std::string& page) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while ((at = page.find("<TR>\r\n", at)) != std::string::npos) {
    const size_t end = page.find("</TR>\r\n", at);
    std::vector<std::string> cells;
    size_t cell = at;
    while ((cell = page.find("<TD>", cell)) != std::string::npos && cell < end) {
      const size_t close = page.find("</TD>\r\n", cell);
      cells.push_back(page.substr(cell + 4, close - cell - 4));
      cell = close;
    }
    rows.push_back(cells);
    at = end;
  }
  return rows;
}

bool wellFormed(const std::string& page) {
  std::string output;
  const int status = runCommand({"xmllint", "--noout", "--nonet", "-"}, page, &output);
  EXPECT_EQ(output, "");
  return status == 0;
}

// A blocking loopback client for what curl cannot send.
class rawClient {
 public:
  rawClient() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(integration::servicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~rawClient() { ::close(fd); }
  void send(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the service closes or is silent for the time-out.
  std::string readAll() {
    std::string got;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    // A close with our bytes still unread there arrives as a reset.
    closedByService = n == 0 || (n < 0 && errno == ECONNRESET);
    return got;
  }
  // Reads until `count` answers are complete (or the time is up).
  std::vector<reply> answers(size_t count) {
    std::string got;
    char buffer[65536];
    std::vector<reply> split;
    while ((split = splitAnswers(got)).size() < count) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return split;
  }
  int fd = -1;
  bool connected = false;
  bool closedByService = false;
};

class httpResources : public integration::linkTest {
 protected:
  static void SetUpTestSuite() {
    integration::linkTest::SetUpTestSuite();
    // This process opens the service's own database file.
    setenv("PB_COMMON_APPDATA", (program->box.root / "common").c_str(), 1);
    setenv("PB_LOCAL_APPDATA", (program->box.root / "local").c_str(), 1);
    pressbridge::model::manager::instance();
  }

  void SetUp() override {
    integration::linkTest::SetUp();
    ASSERT_EQ(pressbridge::database::manager::instance().exec("DELETE FROM job; DELETE FROM printer;"), 0);
  }

  static void storePrinter(const std::string& uuid, const std::string& displayName) {
    pressbridge::model::printer_ptr p(new pressbridge::model::printer());
    p->uuid = uuid;
    p->setName(ustring(uuid));
    p->setDisplayName(displayName);
    p->enabled = false;
    p->modified = true;
    ASSERT_TRUE(p->save());
  }

  job_ptr storeJob(const std::string& uuid, const std::string& printerID, const std::string& name, int platformID) {
    job_ptr j(new job());
    j->uuid = uuid;
    j->setPrinterID(printerID);
    j->setName(ustring(name));
    j->setUser(ustring("alice"));
    j->setDeviceAddress("127.0.0.1");
    j->platformID = platformID;
    j->modified = true;
    EXPECT_TRUE(j->save());
    return j;
  }

  // Three jobs: two on the front desk printer, one whose printer is gone.
  void storeSample() {
    storePrinter("front-desk", "Front desk");
    storeJob("job-a", "front-desk", "Tom & Jerry <draft>", 17);
    storeJob("job-b", "printer-gone", "report.pdf", 0);
    storeJob("job-c", "front-desk", "letter", 23);
  }

  // Every test leaves a service that still answers.
  void TearDown() override {
    EXPECT_EQ(curl("/", {"-X", "OPTIONS", "--request-target", "*"}).status, 200);
    integration::linkTest::TearDown();
  }
};

TEST_F(httpResources, EmptyTableListsNull) {
  reply r = listing("/job");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_TRUE(r.hasHeader("Content-Type: application/json; charset=utf-8")) << r.head;
  EXPECT_EQ(r.body, "null\n");
}

// The type is read by type and subtype, whatever their case and parameters.
TEST_F(httpResources, JSONAskedForInAnyForm) {
  for (const char* type : {"application/json; charset=utf-8", "Application/JSON", "application/json ;q=1"}) {
    reply r = listing("/job", type);
    EXPECT_TRUE(r.hasHeader("Content-Type: application/json; charset=utf-8")) << type << "\n" << r.head;
    EXPECT_EQ(r.body, "null\n") << type;
  }
  reply page = listing("/job", "application/jsonx");
  EXPECT_TRUE(page.hasHeader("Content-Type: text/html; charset=utf-8")) << page.head;
}

TEST_F(httpResources, JSONListingsByInternalID) {
  storeSample();
  struct {
    const char* target;
    std::vector<std::string> uuids;
  } cases[] = {
      {"/job", {"job-a", "job-b", "job-c"}},
      {"/job?internalID=", {"job-a", "job-b", "job-c"}},
      {"/job?internalID=17", {"job-a"}},
      {"/job?internalID=23", {"job-c"}},
      {"/job?internalID=23abc", {"job-c"}},
      {"/job?internalID=abc", {"job-b"}},
      {"/job?internalID=99", {}},
      // The first of repeated parameters counts.
      {"/job?internalID=17&internalID=23", {"job-a"}},
      // Escapes are decoded: "%32%33" is 23.
      {"/job?internalID=%32%33", {"job-c"}},
      // Beyond any job id.
      {"/job?internalID=99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    reply r = listing(c.target);
    ASSERT_EQ(r.status, 200) << r.head;
    if (c.uuids.empty()) {
      EXPECT_EQ(r.body, "null\n");
      continue;
    }
    const Json::Value list = parsed(r.body);
    EXPECT_EQ(uuidsOf(list), c.uuids);
    // The compact form: written again it is the same text.
    EXPECT_EQ(pressbridge::model::json::write(list), r.body);
  }
  // Each entry is the stored job's JSON object.
  const Json::Value one = parsed(listing("/job?internalID=17").body)[0];
  EXPECT_EQ(one, job::allWhere("internalID", 17).current()->asJSON());
  EXPECT_EQ(one["name"].asString(), "Tom & Jerry <draft>");
}

TEST_F(httpResources, XHTMLPageOneRowPerJob) {
  storeSample();
  const job_ptr first = job::allWhere("internalID", 17).current();
  const job_ptr gone = job::allWhere("internalID", 0).current();
  const job_ptr third = job::allWhere("internalID", 23).current();
  ASSERT_TRUE(first && gone && third);
  const std::vector<std::vector<std::string>> expected = {
      {"Front desk", "Tom &amp; Jerry &lt;draft&gt;", std::to_string(first->oid), "17"},
      {"", "report.pdf", std::to_string(gone->oid), "0"},
      {"Front desk", "letter", std::to_string(third->oid), "23"},
  };
  // No type, any type other than JSON, and XML all get the page.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"-H", "Content-Type: application/xml"}, {"-H", "Content-Type: text/plain"}}) {
    SCOPED_TRACE(options.empty() ? "no type" : options[1]);
    reply r = curl("/job", options);
    ASSERT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.hasHeader("Content-Type: text/html; charset=utf-8")) << r.head;
    EXPECT_TRUE(wellFormed(r.body)) << r.body;
    EXPECT_EQ(rowsOf(r.body), expected) << r.body;
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"", 0), 0u);
    EXPECT_NE(r.body.find("\r\n<HTML xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<BODY>\r\n<TABLE>\r\n"),
              std::string::npos);
    EXPECT_EQ(r.body.substr(r.body.size() - 28), "</TABLE>\r\n</BODY>\r\n</HTML>\r\n");
  }
  // The query chooses the rows here too.
  reply one = curl("/job?internalID=abc");
  EXPECT_EQ(rowsOf(one.body), std::vector<std::vector<std::string>>{expected[1]});
}

TEST_F(httpResources, TextThatIsNoUTF8StillMakesAWellFormedPage) {
  // A printer name as another program may have stored it, and a job name
  // written into the row by hand: bytes that are no UTF-8, and controls.
  storePrinter("odd", std::string("Caf\xe9 \x01 printer"));
  storeJob("job-odd", "odd", "placeholder", 5);
  ASSERT_EQ(pressbridge::database::manager::instance().exec(
                "UPDATE job SET json = replace(json, 'placeholder', 'bad ' || X'FF' || ' name' || X'02');"),
            0);
  reply page = curl("/job");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(wellFormed(page.body)) << page.body;
  ASSERT_EQ(rowsOf(page.body).size(), 1u);
  EXPECT_NE(rowsOf(page.body)[0][0].find("printer"), std::string::npos);
  reply list = listing("/job");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(parsed(list.body).size(), 1u) << list.body;
}

TEST_F(httpResources, ProbesAndUnknownPaths) {
  struct {
    const char* name;
    std::vector<std::string> options;
    const char* target;
    int status;
    const char* type;  // "" for none
    bool body;
  } cases[] = {
      {"HEAD icon", {"-I"}, "/icon.png", 200, "image/png; charset=utf-8", false},
      {"HEAD root", {"-I"}, "/", 200, "text/html; charset=utf-8", false},
      {"HEAD other", {"-I"}, "/other", 404, "text/plain; charset=utf-8", false},
      {"GET icon", {}, "/icon.png", 404, "text/plain; charset=utf-8", true},
      {"GET root", {}, "/", 404, "text/plain; charset=utf-8", true},
      {"GET other", {}, "/other", 404, "text/plain; charset=utf-8", true},
      {"OPTIONS star", {"-X", "OPTIONS", "--request-target", "*"}, "/", 200, "", false},
      {"OPTIONS path", {"-X", "OPTIONS"}, "/x", 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply r = curl(c.target, c.options);
    EXPECT_EQ(r.status, c.status) << r.head;
    if (*c.type)
      EXPECT_TRUE(r.hasHeader(std::string("Content-Type: ") + c.type)) << r.head;
    else
      EXPECT_EQ(r.head.find("Content-Type"), std::string::npos) << r.head;
    if (c.body) {
      EXPECT_EQ(r.body, std::to_string(c.status) + " - Error\n");
    } else {
      EXPECT_TRUE(r.hasHeader("Content-Length: 0")) << r.head;
    }
  }
}

TEST_F(httpResources, OverIPv6Loopback) {
  storeSample();
  reply r = listing("http://[::1]:6631/job?internalID=23");
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(uuidsOf(parsed(r.body)), std::vector<std::string>{"job-c"});
}

TEST_F(httpResources, KeepAliveAnswersInOrder) {
  storeSample();
  rawClient c;
  ASSERT_TRUE(c.connected);
  // All three at once: each answer must wait for the one before.
  c.send(
      "GET /job HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n\r\n"
      "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::vector<reply> answers = c.answers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(uuidsOf(parsed(answers[0].body)), (std::vector<std::string>{"job-a", "job-b", "job-c"}));
  EXPECT_TRUE(answers[1].hasHeader("Content-Type: text/html; charset=utf-8")) << answers[1].head;
  EXPECT_EQ(answers[2].status, 200);
  EXPECT_EQ(answers[2].head.find("Content-Type"), std::string::npos) << answers[2].head;
  for (const reply& a : answers) EXPECT_TRUE(a.hasHeader("Connection: Keep-Alive")) << a.head;

  // HTTP/1.0: no keep-alive lines, and the service closes after the answer.
  reply old = curl("/job", {"-0", "-H", "Content-Type: application/json"});
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.head.find("Keep-Alive"), std::string::npos) << old.head;
  EXPECT_EQ(uuidsOf(parsed(old.body)).size(), 3u);
}

TEST_F(httpResources, BadRequests) {
  storeSample();
  {
    // Past the parser's bound for the head: 400, then closed.
    rawClient c;
    c.send("GET /job?internalID=" + std::string(100 * 1024, '7') +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n\r\n");
    EXPECT_EQ(c.readAll().rfind("HTTP/1.1 400 Error\r\n", 0), 0u);
    EXPECT_TRUE(c.closedByService);
  }
  {
    // A target that is no URI has no path: as "/", which is not found.
    reply r = listing("/job?internalID=%zz");
    EXPECT_EQ(r.status, 404) << r.head;
  }
  {
    // A body that the IPP scan never finishes leaves the GET as it is.
    reply r = curl("/job", {"-X", "GET", "-H", "Content-Type: application/json", "--data-binary", "hello"});
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(uuidsOf(parsed(r.body)).size(), 3u);
  }
  {
    // One that it decodes and the IPP library refuses (a value without a
    // name): 400, and the connection closes.
    const std::string body("\x02\x00\x00\x0b\x00\x00\x00\x01\x01\x47\x00\x00\x00\x00\x03", 15);
    rawClient c;
    c.send("GET /job HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    std::vector<reply> answers = splitAnswers(c.readAll());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_TRUE(c.closedByService);
  }
}

}  // namespace
