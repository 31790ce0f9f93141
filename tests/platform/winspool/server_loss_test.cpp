// The print server going away, with a CUPS server of the test's own on a
// loopback port (the system's server is never stopped).
#include <windows.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class PrivateCups {
 public:
  PrivateCups() : port(freeLoopbackPort()) {
    char pattern[] = "/tmp/pb-cupsd-XXXXXX";
    dir = mkdtemp(pattern);
    for (const char* d : {"spool", "tmp", "cache", "state"}) std::filesystem::create_directories(dir + "/" + d);
    std::ofstream(dir + "/cups-files.conf") << "ServerRoot " << dir << "\nRequestRoot " << dir << "/spool\nTempDir "
                                            << dir << "/tmp\nCacheDir " << dir << "/cache\nStateDir " << dir
                                            << "/state\nErrorLog " << dir << "/error_log\nAccessLog " << dir
                                            << "/access_log\nPageLog " << dir << "/page_log\n";
    std::ofstream(dir + "/cupsd.conf") << "Listen 127.0.0.1:" << port
                                       << "\nBrowsing No\nWebInterface No\nLogLevel warn\n"
                                          "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n";
  }
  ~PrivateCups() {
    stop();
    std::filesystem::remove_all(dir);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }

  // Starts cupsd in the foreground as our child and waits until it answers.
  bool start() {
    std::string conf = dir + "/cupsd.conf", files = dir + "/cups-files.conf";
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 100; ++i) {
      HANDLE h = nullptr;
      if (OpenPrinterW(nullptr, &h, nullptr)) {
        ClosePrinter(h);
        return true;
      }
      usleep(100000);
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  int port;
  std::string dir;
  pid_t pid = -1;
};

DWORD waitMs(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms); }

}  // namespace

class ServerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/cupsd", X_OK) != 0) GTEST_SKIP() << "cupsd is not installed";
    // libcups keeps its server per thread; the layer's calls on this thread
    // go to our server.
    cupsSetServer(cups.server().c_str());
    ASSERT_TRUE(cups.start()) << "private cupsd did not start";
    ASSERT_TRUE(OpenPrinterW(nullptr, &server, nullptr));
    change = FindFirstPrinterChangeNotification(server, PRINTER_CHANGE_ALL, 0, nullptr);
    ASSERT_NE(change, INVALID_HANDLE_VALUE) << GetLastError();
  }
  void TearDown() override {
    if (change != INVALID_HANDLE_VALUE) FindClosePrinterChangeNotification(change);
    if (server) ClosePrinter(server);
    cupsSetServer(nullptr);
  }
  PrivateCups cups;
  HANDLE server = nullptr;
  HANDLE change = INVALID_HANDLE_VALUE;
};

TEST_F(ServerLoss, NotificationFailsAndStaysSignalledWhenTheServerStops) {
  EXPECT_EQ(waitMs(change, 700), (DWORD)WAIT_TIMEOUT);
  cups.stop();
  ASSERT_EQ(waitMs(change, 5000), (DWORD)WAIT_OBJECT_0);
  DWORD bits = 0;
  EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(waitMs(change, 0), (DWORD)WAIT_OBJECT_0);

  // The print server does not open until the server is back.
  HANDLE again = nullptr;
  EXPECT_FALSE(OpenPrinterW(nullptr, &again, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  ASSERT_TRUE(cups.start());
  ASSERT_TRUE(OpenPrinterW(nullptr, &again, nullptr));
  HANDLE fresh = FindFirstPrinterChangeNotification(again, PRINTER_CHANGE_ALL, 0, nullptr);
  EXPECT_NE(fresh, INVALID_HANDLE_VALUE);
  FindClosePrinterChangeNotification(fresh);
  ClosePrinter(again);
}

TEST_F(ServerLoss, AQuickRestartIsSeenToo) {
  cups.stop();
  ASSERT_TRUE(cups.start());
  ASSERT_EQ(waitMs(change, 5000), (DWORD)WAIT_OBJECT_0);
  DWORD bits = 0;
  EXPECT_FALSE(FindNextPrinterChangeNotification(change, &bits, nullptr, nullptr));
}
