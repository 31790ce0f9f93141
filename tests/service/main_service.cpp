// "-start" as the service manager runs it: the test holds the notification
// socket that systemd would give the service, reads the states the service
// reports and stops it with SIGTERM, as systemd does.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "main_support.h"

namespace {

using namespace maintest;

// Plays the service manager for one run of the program and follows it through two channels:
// datagrams on a socket in the sandbox and the log file that takes the child's output. The socket
// is bound before the child is spawned, so that the first state message already has a receiver.
// The test then waits in turn for readiness, the run loop and the final status, and checks the
// exit code and log order last.
const std::string program = PB_SERVICE_PROGRAM;

class notifySocket {
 public:
  // bind creates the socket file and fails if the path exists, which a new sandbox folder rules
  // out. The result goes into `bound` because a constructor cannot use ASSERT; the test checks it.
  explicit notifySocket(const fs::path& path) : path(path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~notifySocket() { ::close(fd); }

  // Reads messages until one holds the text; everything read is kept.
  bool waitFor(const std::string& text, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Text kept from earlier waits is searched first, so a message that arrived together with a
    // previous one is still found.
    while (received.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the fixed deadline, which alone ends the
      // wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // The newline keeps two datagrams from matching as one text.
      if (n > 0) received.append(buffer, n).append("\n");
    }
    return true;
  }

  fs::path path;
  int fd;
  bool bound;
  std::string received;
};

TEST(serviceRun, reportsItsStatesAndStopsOnTheManagersSigterm) {
  sandbox box;
  ASSERT_TRUE(waitForFreePort(6631, 120000)) << "port 6631 stays taken";
  notifySocket manager(box.root / "notify");
  ASSERT_TRUE(manager.bound);
  process service(box, program, {"-start"}, {"NOTIFY_SOCKET=" + manager.path.string()});
  ASSERT_TRUE(service.started());

  // Start-up includes up to ten seconds of DNS-SD tries.
  ASSERT_TRUE(manager.waitFor("READY=1", 30000)) << manager.received << "\n" << service.log();
  // If no Starting status came, find gives npos, the largest size_t, and the comparison fails as
  // it should.
  EXPECT_LT(manager.received.find("STATUS=Starting"), manager.received.find("READY=1")) << manager.received;
  ASSERT_TRUE(service.waitForLog("Starting run loop", 5000)) << service.log();

  service.signal(SIGTERM);
  ASSERT_TRUE(manager.waitFor("STATUS=Stopped", 10000)) << manager.received << "\n" << service.log();
  const size_t stopping = manager.received.find("STOPPING=1");
  ASSERT_NE(stopping, std::string::npos) << manager.received;
  EXPECT_LT(stopping, manager.received.find("STATUS=Stopped"));

  outcome o = service.finish(10000);
  EXPECT_TRUE(exitedWithZero(o)) << "status " << o.status << "\n" << o.log;
  ASSERT_TRUE(inOrder(o.log, {"Service started", "SERVICE_CONTROL_STOP|SERVICE_CONTROL_SHUTDOWN",
                              "Received stop notification", "Finished run loop", "Service stopped (0)"}));
  EXPECT_EQ(o.log.find("start service dispatcher failed"), std::string::npos) << o.log;
}

}  // namespace
