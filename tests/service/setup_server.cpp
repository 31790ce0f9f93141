// A pass against a CUPS server without any queue, and against one that does
// not answer: a private scheduler of the test's own on a local socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include "core/utility.h"
#include "service/main_support.h"
#include "service/setup_support.h"

namespace {

using namespace setuptest;
namespace fs = std::filesystem;

// cupsd in the foreground with its files in a folder of its own and one
// listener, a local socket; stopped by its process id.
class privateScheduler {
 public:
  // Only lays out the folder and writes both configuration files; no process exists until start()
  // is called.
  privateScheduler() {
    // mkdtemp rewrites the X's in place, so this must be a writable array. The short path also
    // matters: with "/cups.sock" added it is 29 characters, well within the small fixed size of
    // sun_path.
    char pattern[] = "/tmp/pb-cups-XXXXXX";
    root = mkdtemp(pattern);
    for (const char* d : {"spool", "cache", "state", "tmp", "log"}) fs::create_directories(root / d);
    // mkdtemp creates the folder with mode 0700; 0755 lets processes of other users reach the
    // socket and the subfolders.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    socketPath = (root / "cups.sock").string();
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before start() can run.
    std::ofstream(root / "cupsd.conf") << "Listen " << socketPath << "\nLogLevel warn\nBrowsing No\n"
                                       << "WebInterface No\n<Location />\n  Order allow,deny\n  Allow all\n"
                                       << "</Location>\n";
    std::ofstream(root / "cups-files.conf") << "RequestRoot " << (root / "spool").string() << "\nCacheDir "
                                            << (root / "cache").string() << "\nStateDir "
                                            << (root / "state").string() << "\nTempDir "
                                            << (root / "tmp").string() << "\nErrorLog "
                                            << (root / "log/error_log").string() << "\nAccessLog "
                                            << (root / "log/access_log").string() << "\nPageLog "
                                            << (root / "log/page_log").string() << "\n";
  }
  // The process is ended and reaped before its folder is deleted, so it cannot write there during
  // the removal.
  ~privateScheduler() {
    // With pid still -1, kill would signal every process the user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // 0 means the child is still running; its pid (now reaped) or -1 ends the loop.
      while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // True once the scheduler accepts connections.
  bool start() {
    // Named strings, because argv holds pointers into them until posix_spawn returns.
    const std::string conf = (root / "cupsd.conf").string(), files = (root / "cups-files.conf").string();
    char* argv[] = {const_cast<char*>("/usr/sbin/cupsd"), const_cast<char*>("-f"), const_cast<char*>("-c"),
                    const_cast<char*>(conf.c_str()), const_cast<char*>("-s"), const_cast<char*>(files.c_str()),
                    nullptr};
    // The scheduler must see SIGTERM.
    maintest::defaultSignals signals;
    // posix_spawn returns the error number itself, and pid is unspecified after a failure, hence
    // the reset to -1 for the destructor.
    const int started = posix_spawn(&pid, argv[0], nullptr, &signals.attributes, argv, environ);
    if (started != 0) {
      pid = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // A fresh socket for each try, as one whose connect failed is not portably reusable.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // copy adds no terminator; the zeroed struct and the byte held back supply it.
      socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path root;
  std::string socketPath;
  pid_t pid = -1;
};

// The pass's worker thread connects to the server named here.
class serverVariable {
 public:
  explicit serverVariable(const std::string& server) { setenv("CUPS_SERVER", server.c_str(), 1); }
  ~serverVariable() { unsetenv("CUPS_SERVER"); }
};

// Returns the uuid so that a test can look the row up again after the pass.
std::string addRow(const char* name, int action) {
  smart_ptr<printer> p(new printer());
  p->uuid = pressbridge::createUUID();
  p->setName(pressbridge::ustring(name));
  p->action = action;
  p->save();
  return p->uuid;
}

TEST(setupServer, aServerWithoutQueuesTakesTheirRowsAway) {
  prepare();
  clearTable();
  const std::string shared = addRow("pressbridge-last-queue", pressbridge::model::actionPrint);
  const std::string folder = addRow("pressbridge-folder", pressbridge::model::actionKeep);
  privateScheduler scheduler;
  ASSERT_TRUE(scheduler.start());
  {
    // Must outlive pass(), since the worker reads the variable while it runs.
    serverVariable server(scheduler.socketPath);
    ASSERT_TRUE(pass());
  }
  EXPECT_FALSE(printer::findByUUID(shared));
  EXPECT_TRUE(printer::findByUUID(folder));
}

// Failing to reach a server must not be taken for an empty queue list, which would delete the row
// as in the test above.
TEST(setupServer, aServerThatDoesNotAnswerChangesNoRow) {
  prepare();
  clearTable();
  const std::string shared = addRow("pressbridge-last-queue", pressbridge::model::actionPrint);
  {
    serverVariable server("/tmp/pb-no-such-cups.sock");
    // True only says that the pass ended in time, not that it reached a server.
    ASSERT_TRUE(pass());
  }
  EXPECT_TRUE(printer::findByUUID(shared));
}

}  // namespace
