// Who may change what over the JSON-RPC link: the peer's local account comes
// from the kernel, and only root and the printer administrators change the
// computer's printers and the machine-wide settings. The clients run in
// child processes under accounts the test makes.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include "service/local_accounts.h"
#include "service/reactor_support.h"

using namespace reactortest;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

// What a client saw of one request: its result code, and whether the
// stored row was shown to it first.
struct answer {
  int code = -1;
  bool shown = false;
};

// The order is fixed: the request at index i carries id i + 1, exchangeAs matches replies by that
// id, and each row of expected answers in the test uses the same positions.
const char* const requests[] = {
    R"({"method":"updatePrinter","params":[{"uuid":"new-2","action":2,"actionParam":"/bin/sh"}],"id":1})",
    R"({"method":"updatePrinter","params":[{"uuid":"desk-0","action":2}],"id":2})",
    R"({"method":"updatePrinter","params":[{"uuid":"win-1","action":2,"displayName":"Edited"}],"id":3})",
    R"({"method":"removePrinter","params":[{"uuid":"win-2"}],"id":4})",
    R"({"method":"saveAttributes","params":[{"printMode":1}],"id":5})",
    R"({"method":"saveAttributes","params":[{"logLevel":4}],"id":6})",
    R"({"method":"saveAttributes","params":[{"printMode":0}],"id":7})",
};
constexpr int requestCount = sizeof requests / sizeof requests[0];

// The accounts last for the whole suite, while the printer rows are stored anew for each case. The
// forked child only records what it saw; the expectations are checked in the parent, which also
// runs the reactor.
class ReactorPeers : public reactorTest {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // The process id keeps the account names of two simultaneous runs apart.
    const std::string suffix = std::to_string(getpid());
    user = "pbpeer" + suffix;
    admin = "pbadmin" + suffix;
    ASSERT_TRUE(accounts::make(user)) << "useradd " << user;
    ASSERT_TRUE(accounts::make(admin, "lpadmin")) << "useradd " << admin;
  }
  static void TearDownTestSuite() {
    for (const std::string& name : {user, admin}) accounts::remove(name);
  }
  // The test body calls this again for each case, to bring back rows that the case before edited
  // or removed.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
    reactorTest::SetUp();
    // Starting from 3 makes the logLevel of 4 in request 6 visible as a change.
    pressbridge::log::setLevel(3);
    storePrinter("win-1", model::actionPrint, "", "Office");
    storePrinter("win-2", model::actionPrint, "", "Lab");
    storePrinter("desk-0", 0, "");
  }

  // Sends every request from a child process running as `account` (empty:
  // as root) and gives what it saw, by id.
  std::map<int, answer> exchangeAs(const std::string& account) {
    // The child has its own copy of memory after the fork, so its results must come back through a
    // pipe.
    int results[2];
    EXPECT_EQ(pipe(results), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(results[0]);
      // The account changes before connecting, so that the socket is opened under it. Each failure
      // in the child has its own exit code, 2 to 5, which shows up in the parent's wait status.
      if (!account.empty() && !accounts::become(account)) _exit(2);
      rpctest::client c;
      if (!c.connect("127.0.0.1", port.port)) _exit(3);
      std::ostringstream out;
      for (int id = 1; id <= requestCount; ++id) {
        c.send(std::string(requests[id - 1]));
        bool shown = false;
        for (;;) {
          auto m = c.next(5000);
          if (!m) _exit(4);
          // A notification counts towards the request still waiting for its reply, so only one
          // that arrives before the reply sets the flag.
          if ((*m)["method"] == "printersWereUpdated") shown = true;
          if ((*m)["id"] == id) {
            // One line per request: id, result code, shown. A refused request 2 whose row was
            // shown first gives "2 5 1".
            out << id << ' ' << (*m)["result"][0].asInt() << ' ' << shown << '\n';
            break;
          }
        }
      }
      const std::string text = out.str();
      // The parent reads only after its serving loop ends. These few short lines fit in the pipe's
      // buffer, so the write does not wait for a reader.
      if (write(results[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(5);
      _exit(0);
    }
    // The read loop below sees the end of the data only once no process holds the write end open.
    close(results[1]);
    // Serve the child's connection on this thread's run loop.
    std::vector<smart_ptr<pressbridge::jsonrpc::connection>> served;
    // If the deadline passes first, status stays -1, which WIFEXITED does not take for a normal
    // exit, so the expectation below fails.
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd entry{port.socket->sock, POLLIN, 0};
      // A zero timeout keeps accept from blocking the loop, which must go on pumping to answer the
      // child.
      if (::poll(&entry, 1, 0) > 0) {
        smart_ptr<pressbridge::socket> accepted = port.socket->accept();
        accepted->delegate = static_cast<pressbridge::jsonrpc::connection::delegate*>(&service);
        served.push_back(new pressbridge::jsonrpc::connection(
            *accepted, service.closedCallback(&pressbridge::jsonrpc::manager::instance, false)));
      }
      pump();
      if (waitpid(child, &status, WNOHANG) == child) break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client as '" << account << "': " << status;
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(results[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(results[0]);
    std::map<int, answer> seen;
    std::istringstream in(text);
    int id, code, shown;
    while (in >> id >> code >> shown) seen[id] = answer{code, shown != 0};
    return seen;
  }

  testReactor service;
  listener port;
  static std::string user, admin;
};

std::string ReactorPeers::user, ReactorPeers::admin;

TEST_F(ReactorPeers, OnlyPrinterAdministratorsChangeTheComputersPrinters) {
  struct expectation {
    int code;
    bool shown;
  };
  struct {
    const char* who;
    std::string account;
    bool administrator;
    // Indexed by id - 1. Code 5 goes with a request that changed nothing, 0 with an accepted one.
    expectation per[requestCount];
  } cases[] = {
      {"outside lpadmin", user, false, {{5, false}, {5, true}, {5, true}, {5, true}, {5, false}, {5, false}, {0, false}}},
      {"in lpadmin", admin, true, {{5, false}, {5, true}, {0, false}, {0, false}, {0, false}, {0, false}, {0, false}}},
      {"root", "", true, {{5, false}, {5, true}, {0, false}, {0, false}, {0, false}, {0, false}, {0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    openDatabase();
    SetUp();
    // The same reactor serves all three cases, and its list of written settings would otherwise
    // carry over.
    service.written.clear();
    const std::map<int, answer> seen = exchangeAs(c.account);
    // Stops here if a reply is missing, since at() below would throw for an absent id.
    ASSERT_EQ(seen.size(), static_cast<size_t>(requestCount));
    for (int id = 1; id <= requestCount; ++id) {
      SCOPED_TRACE(requests[id - 1]);
      EXPECT_EQ(seen.at(id).code, c.per[id - 1].code);
      EXPECT_EQ(seen.at(id).shown, c.per[id - 1].shown);
    }
    // Whoever asked, no new computer's printer and no change of action.
    EXPECT_FALSE(model::printer::findByUUID("new-2"));
    EXPECT_EQ(model::printer::findByUUID("desk-0")->action, 0);
    // storePrinter uses the uuid as display name, so an unedited row still reads "win-1".
    EXPECT_EQ(model::printer::findByUUID("win-1")->displayName, c.administrator ? "Edited" : "win-1");
    EXPECT_EQ(static_cast<bool>(model::printer::findByUUID("win-2")), !c.administrator);
    EXPECT_EQ(pressbridge::log::level(), c.administrator ? 4 : 3);
    // The account outside lpadmin gets code 0 for request 7, yet nothing may have been written for
    // it.
    EXPECT_EQ(service.written.empty(), !c.administrator);
    // The next SetUp saves the current level as the one TearDown restores, so a 4 must not be left
    // behind.
    pressbridge::log::setLevel(3);
    closeAllConnections();
  }
}

}  // namespace
