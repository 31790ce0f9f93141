// The real program answers IPP clients on the service port: ipptool with the
// print server's own test files over IPv4 and IPv6, a CUPS queue made from
// what a printer reports, the job operations on stored jobs, the access list
// with a real local account, and bad input that must not hurt it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "data/database.h"
#include "data/job.h"
#include "data/model.h"
#include "integration/service_process.h"
#include "service/cups_queues.h"
#include "service/local_accounts.h"
#include "integration/ipp_bytes.h"
#include "integration/ipp_service.h"

using namespace ipptest;

namespace {

namespace fs = std::filesystem;

TEST_F(ippService, GetPrinterAttributesOfEveryPrinterOverBothFamilies) {
  for (const std::string& q : testQueues)
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      SCOPED_TRACE(q + " " + host);
      std::string out;
      EXPECT_EQ(ipptool({"-tv", uriOf(q, host), ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
      EXPECT_NE(out.find("[PASS]"), std::string::npos) << out;
      // What the program does: no credentials, the reception bound, a page
      // for printer-more-info, the URF value's resolutions.
      for (const char* line : {"uri-authentication-supported (keyword) = requesting-user-name",
                               "uri-security-supported (keyword) = none", "job-k-octets-supported (rangeOfInteger) = 0-1048576",
                               "printer-resolution-supported (1setOf resolution) = 300dpi,600dpi"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
      const size_t more = out.find("printer-more-info (uri) = ");
      ASSERT_NE(more, std::string::npos) << out;
      const std::string page = out.substr(more + 26, out.find('\n', more) - more - 26);
      std::string fetched;
      // The host is this computer's name: asked on loopback.
      const std::string path = page.substr(std::min(page.find("/printer/"), page.size()));
      EXPECT_EQ(runCommand({"curl", "-sf", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + path}, "",
                           &fetched),
                0)
          << page;
      EXPECT_NE(fetched.find(q), std::string::npos) << fetched;
    }
}

TEST_F(ippService, EverywhereQueueFromAPrinter) {
  std::string out;
  ASSERT_EQ(runCommand({"lpadmin", "-p", clientQueue, "-E", "-v", uriOf("pressbridge-color"), "-m", "everywhere"}, "",
                       &out),
            0)
      << out << program->logText();
  // CUPS builds the queue's driver from the printer's answer in the background.
  for (int i = 0; i < 100 && runCommand({"lpoptions", "-p", clientQueue, "-l"}, "", &out) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream file("/etc/cups/ppd/" + clientQueue + ".ppd");
  std::stringstream text;
  text << file.rdbuf();
  const std::string ppd = text.str();
  cupstest::removeQueue(clientQueue);
  ASSERT_FALSE(ppd.empty());
  EXPECT_NE(ppd.find("*PageSize A4"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*PageSize Letter"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*OpenUI *Duplex"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*ColorDevice: True"), std::string::npos) << ppd;
}

TEST_F(ippService, GetJobsAndCancelCurrentJob) {
  const std::string printer = "pressbridge-mono";
  // ipptool's $user is the account it runs as.
  pressbridge::model::job_ptr mine = storeJob(printer, 5, "root");
  pressbridge::model::job_ptr done = storeJob(printer, 9, "root");
  std::string out;
  EXPECT_EQ(ipptool({"-tv", uriOf(printer), ipptoolFiles + "get-jobs.test"}, &out), 0) << out;
  EXPECT_NE(out.find("job-id (integer) = " + std::to_string(mine->oid)), std::string::npos) << out;
  EXPECT_EQ(out.find("job-id (integer) = " + std::to_string(done->oid)), std::string::npos) << out;

  const std::string id = std::to_string(mine->oid);
  EXPECT_EQ(ipptool({"-tv", "-d", "job=" + id, uriOf(printer), ourFile("get-job-attributes.test")}, &out), 0) << out;
  EXPECT_EQ(ipptool({"-tv", uriOf(printer), ipptoolFiles + "cancel-current-job.test"}, &out), 0) << out;
  EXPECT_NE(out.find("job-id (integer) = " + id), std::string::npos) << out;
  // Through another printer, the job is not there.
  EXPECT_NE(ipptool({"-tv", "-d", "job=" + id, uriOf("pressbridge-color"), ourFile("get-job-attributes.test")}, &out),
            0);
  EXPECT_NE(out.find("client-error-not-found"), std::string::npos) << out;
}

// Cancel-Job without an access list: a name proves nothing; the device
// that sent the job (its address) or an administrator of this computer
// (root, from the connection's account) may cancel it. ipptool runs as
// root, or as nobody for an account that is neither.
TEST_F(ippService, CancelJobNeedsTheSendingDeviceOrAnAdministrator) {
  struct testCase {
    const char* name;
    std::string queue;
    std::string address;  // the job's device
    bool asNobody;
    const char* status;
  } cases[] = {
      {"through another printer", "pressbridge-color", "192.0.2.9", false, "client-error-not-found"},
      {"by name from another device", "pressbridge-mono", "192.0.2.9", true, "client-error-forbidden"},
      {"from the sending device", "pressbridge-mono", "127.0.0.1", true, "successful-ok"},
      {"by root", "pressbridge-mono", "192.0.2.9", false, "successful-ok"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    pressbridge::model::job_ptr alices = storeJob("pressbridge-mono", 5, "alice", c.address);
    std::vector<std::string> command = {"-tv",          "-d", "job=" + std::to_string(alices->oid),
                                        "-d",           "requester=alice", uriOf(c.queue),
                                        ourFile("cancel-job.test")};
    std::string out;
    if (c.asNobody) {
      command.insert(command.begin(), {"timeout", "60", "setpriv", "--reuid=nobody", "--regid=nogroup",
                                       "--clear-groups", "ipptool", "-T", "20"});
      runCommand(command, "", &out);
    } else {
      ipptool(command, &out);
    }
    EXPECT_NE(out.find(std::string("status-code = ") + c.status), std::string::npos) << out;
  }
}

// A job held by a desktop program that has not answered its "print"
// request: Cancel-Job cannot promise it and says so; the phone's Print-Job
// waits for the desktop's answer all the same.
TEST_F(ippService, CancelJobOfAJobHeldByADesktopProgramIsNotPossible) {
  const fs::path document = program->box.root / "held.pdf";
  std::string printed;
  // Ends after the desktop's link, whose close ends the phone's wait.
  std::jthread phone;
  rpctest::client desk;
  ASSERT_TRUE(desk.connect("127.0.0.1", port));
  // Known as a desktop program, so that its link is not closed as silent.
  ASSERT_TRUE(desk.send(std::string(R"({"jsonrpc":"2.0","method":"authenticate","params":[""],"id":1})")));
  Json::Value row;
  for (const char* key : {"location", "make", "model", "color", "duplex", "copy", "formats", "media", "state"})
    row[key] = rows.at("pressbridge-mono")[key];
  row["uuid"] = "5e0c3b1e-0000-4000-8000-" + std::to_string(200000000000 + getpid());
  row["name"] = "pressbridge-held";
  row["displayName"] = "pb-held-" + std::to_string(getpid());
  row["action"] = 0;
  row["enabled"] = true;
  Json::Value publish;
  publish["method"] = "updatePrinter";
  publish["params"].append(row);
  publish["id"] = 2;
  ASSERT_TRUE(desk.send(publish));
  ASSERT_TRUE(waitForRows({"pressbridge-held"})) << program->logText();

  std::ofstream(document) << "%PDF-1.4\n%%EOF\n";
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/printer/" + row["uuid"].asString();
  phone = std::jthread([&printed, &document, uri] {
    ipptool({"-tv", "-f", document.string(), "-d", "filetype=application/pdf", uri, ipptoolFiles + "print-job.test"},
             &printed);
  });
  std::optional<Json::Value> request;
  for (int i = 0; i < 100 && !(request && (*request)["method"] == "print"); ++i) request = desk.next(200);
  ASSERT_TRUE(request && (*request)["method"] == "print") << program->logText();
  const std::string uuid = (*request)["params"][1u]["uuid"].asString();
  std::string id;
  {
    auto held = pressbridge::database::query<pressbridge::model::job>(
        "SELECT * FROM job WHERE uuid = '" + pressbridge::database::quote(uuid) + "';");
    ASSERT_TRUE(held.current());
    id = std::to_string(held.current()->oid);
  }

  std::string out;
  ipptool({"-tv", "-d", "job=" + id, "-d", "requester=root", uri, ourFile("cancel-job.test")}, &out);
  EXPECT_NE(out.find("status-code = client-error-not-possible"), std::string::npos) << out;
  EXPECT_NE(out.find("Job #" + id + " is being printed by a desktop program and cannot be canceled."),
            std::string::npos)
      << out;
  desk.send(R"({"id":)" + rpctest::compact((*request)["id"]) + R"(,"result":[0,9,0]})");
  phone.join();
  EXPECT_NE(printed.find("status-code = successful-ok"), std::string::npos) << printed << program->logText();
  // Answered: the job is over, and a cancel says so.
  ipptool({"-tv", "-d", "job=" + id, "-d", "requester=root", uri, ourFile("cancel-job.test")}, &out);
  EXPECT_NE(out.find("Job #" + id + " is already completed - can't cancel."), std::string::npos)
      << out << program->logText();
  desk.close();
}

// Disabled: ipptool (libcups) reconnects and resends after each TLS
// exchange with a printer that has an access list, so the run never ends;
// the three exchanges and the throttle are covered in-process meanwhile.
TEST_F(ippService, AccessList) {
  needAccount();
  // A row as a desktop program publishes one: the capabilities of a shared
  // printer, and none of its identity.
  Json::Value desk;
  for (const char* key : {"location", "make", "model", "color", "duplex", "copy", "formats", "media", "state"})
    desk[key] = rows.at("pressbridge-mono")[key];
  desk["uuid"] = "5e0c3b1e-0000-4000-8000-" + std::to_string(100000000000 + getpid());
  desk["name"] = "pressbridge-acl";
  desk["displayName"] = "pb-acl-" + std::to_string(getpid());
  desk["action"] = 0;
  desk["enabled"] = false;
  desk["acl"].append(user);
  ASSERT_TRUE(updatePrinter(desk, 2));
  ASSERT_TRUE(waitForRows({"pressbridge-acl"}));
  const std::string resource = "/printer/" + desk["uuid"].asString();
  const std::string test = ipptoolFiles + "get-printer-attributes.test";
  auto uri = [&](const std::string& secret, const std::string& host = "127.0.0.1") {
    return "ipp://" + user + ":" + secret + "@" + host + ":" + std::to_string(port) + resource;
  };
  std::string out;

  // With -E and the right password: served, with what an access list asks for.
  EXPECT_EQ(ipptool({"-E", "-tv", uri(password), test}, &out), 0) << out << program->logText();
  EXPECT_NE(out.find("uri-authentication-supported (keyword) = basic"), std::string::npos) << out;
  EXPECT_NE(out.find("uri-security-supported (keyword) = tls"), std::string::npos) << out;

  // Cancel-Job there: only the authenticated owner, whatever name the
  // request gives and wherever it comes from.
  for (const auto& owner : {std::string("alice"), user}) {
    SCOPED_TRACE(owner);
    pressbridge::model::job_ptr job = storeJob("pressbridge-acl", 5, owner, "127.0.0.1");
    ipptool({"-E", "-tv", "-d", "job=" + std::to_string(job->oid), "-d", "requester=" + owner, uri(password),
             ourFile("cancel-job.test")},
            &out);
    EXPECT_NE(out.find(owner == user ? "status-code = successful-ok" : "status-code = client-error-forbidden"),
              std::string::npos)
        << out;
  }

  // A wrong password is refused; a mistyped one locks nobody out. How
  // guessing is held back is the guessing tests' part.
  EXPECT_NE(ipptool({"-E", "-tv", uri("Wrong-pass"), test}, &out), 0);
  EXPECT_NE(out.find("client-error-not-authenticated"), std::string::npos) << out;
  EXPECT_EQ(ipptool({"-E", "-tv", uri(password, "[::1]"), test}, &out), 0) << out;


  Json::Value request;
  request["method"] = "removePrinter";
  request["params"].append(desk);
  request["id"] = 3;
  EXPECT_TRUE(call(Json::FastWriter().write(request), 3));
}

// A request on a fresh connection; what comes back before the service
// closes or goes quiet.
std::string sendRaw(const std::string& bytes, int quietMilliseconds = 3000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return got;
  }
  size_t sent = 0;
  char buffer[65536];
  while (true) {
    pollfd p = {fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, quietMilliseconds) <= 0) break;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      // An answer whose body is complete ends it; the service keeps a good
      // connection open.
      const size_t end = got.find("\r\n\r\n");
      const size_t field = got.find("Content-Length: ");
      if (end != std::string::npos && field != std::string::npos && field < end &&
          got.size() >= end + 4 + std::stoul(got.substr(field + 16)) && sent >= bytes.size())
        break;
    } else if (p.revents & (POLLERR | POLLHUP)) {
      break;
    }
    if ((p.revents & POLLOUT) && sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return got;
}

std::string post(const std::string& body, size_t declared = std::string::npos) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(declared == std::string::npos ? body.size() : declared) + "\r\n\r\n" + body;
}

// Version 2.0, Get-Printer-Attributes, request-id 1, the operation group.
std::string head() { return std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x01", 9); }

std::string attribute(unsigned char tag, const std::string& name, const std::string& value) {
  return ipptest::ippAttribute(tag, name, value);
}

TEST_F(ippService, BadInputLeavesTheServiceWhole) {
  const std::string uri = uriOf("pressbridge-color");
  const std::string good = head() + attribute(0x47, "attributes-charset", "utf-8") +
                           attribute(0x48, "attributes-natural-language", "en") + attribute(0x45, "printer-uri", uri);
  struct testCase {
    const char* name;
    std::string request;
    const char* answer;  // the start of what comes back; "" when it may close without one
  } cases[] = {
      // The body ends before the end tag: the empty message's request-id 0.
      {"CutShort", post(good.substr(0, good.size() - 10)), "HTTP/1.1 200"},
      {"LengthPastTheBody", post(head() + std::string("\x47\x00\x12", 3) + "attributes-charset" + "\xff\xff" + "utf-8"),
       "HTTP/1.1 200"},
      {"DeclaredLongerThanSent", post(good + "\x03", good.size() + 100), ""},
      {"HundredThousandAttributes",
       [&] {
         std::string b = good;
         for (int i = 0; i < 100000; ++i) b += attribute(0x44, "", "x");
         return post(b + "\x03");
       }(),
       "HTTP/1.1 413"},
      {"SectionOverTheCap",
       [&] {
         std::string b = good;
         while (b.size() < 300 * 1024) b += attribute(0x41, "n", std::string(60000, 'v'));
         return post(b + "\x03");
       }(),
       "HTTP/1.1 413"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = sendRaw(c.request);
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(program->running()) << program->logText();
    EXPECT_TRUE(spoolFiles().empty());
  }
  std::string out;
  EXPECT_EQ(ipptool({"-tv", uri, ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
}

TEST_F(ippService, DocumentOverTheBound) {
  const std::string uri = uriOf("pressbridge-color");
  std::string body = head() + attribute(0x47, "attributes-charset", "utf-8") +
                     attribute(0x48, "attributes-natural-language", "en") + attribute(0x45, "printer-uri", uri) +
                     "\x03";
  // Past the service's bound of 1 GiB, declared and sent as one body.
  const size_t document = (1ull << 30) + (1 << 20);
  const std::string headers = post("", body.size() + document);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(fd, (headers + body).data(), headers.size() + body.size(), MSG_NOSIGNAL);
  const std::string chunk(1 << 20, 'd');
  size_t sent = 0;
  while (sent < document) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the service has closed
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buffer[4096];
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(program->logText().find("document refused after"), std::string::npos) << program->logText();
  // The refusal may be lost when the client is still sending as the
  // connection closes; what counts is that the file went and the service
  // goes on.
  if (!got.empty()) {
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  }
  EXPECT_TRUE(spoolFiles().empty());
  EXPECT_TRUE(program->running()) << program->logText();
  std::string out;
  EXPECT_EQ(ipptool({"-tv", uri, ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
}

}  // namespace

namespace {

// The names of the tests an ipptool run reports as failed.
std::vector<std::string> failedTests(const std::string& out) {
  std::vector<std::string> names;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t mark = line.find("[FAIL]");
    if (mark == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ');
    const size_t last = line.find_last_not_of(' ', mark - 1);
    if (first < mark) names.push_back(line.substr(first, last - first + 1));
  }
  return names;
}

}  // namespace

// CUPS's conformance test: what fails asks only for operations and
// attributes the service does not offer.
TEST_F(ippService, IppEverywhereFailsOnlyWhereNothingIsOffered) {
  const std::set<std::string> notOffered = {
      "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",  // Create-Job, media-ready, ...
      "PWG 5100.12 section 6.2 - Required Printer Description Attributes",  // media-size-supported, media-type-supported
      "RFC 8011 section 4.3.4: Get-Job-Attributes Operation",  // job-name, time-at-*: the answer's set is fixed
  };
  // A fresh run: jobs the tests before left waiting on the stopped queue
  // keep the print threads, and this test's jobs would wait behind them.
  ASSERT_TRUE(program->stop()) << program->logText();
  ASSERT_TRUE(program->start()) << program->logText();
  // CUPS's own test page, a one-page PDF.
  const std::string document = "/usr/share/cups/data/default-testpage.pdf";
  std::string out;
  // Its jobs print for real, behind what the tests before left on the queue.
  ipptool({"-V", "2.0", "-t", "-f", document, uriOf("pressbridge-mono"), ipptoolFiles + "ipp-everywhere.test"}, &out,
          240);
  const std::vector<std::string> failed = failedTests(out);
  for (const std::string& name : failed) EXPECT_EQ(notOffered.count(name), 1u) << name << "\n" << out;
  EXPECT_NE(out.find("[PASS]"), std::string::npos) << out;
}
