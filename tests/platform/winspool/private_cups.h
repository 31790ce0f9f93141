// A CUPS server of a test's own on a free loopback port, its files in a
// folder of its own, in the foreground as the test's child (the system's
// server is never stopped). Anyone on loopback may change its queues.
#pragma once
#include <windows.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace cups_test {

inline int freeLoopbackPort() {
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
    // Its notifiers run as CUPS's own user and keep their lock files in
    // its temporary folder.
    namespace fs = std::filesystem;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const char* d : {"spool", "tmp", "cache", "state"}) fs::create_directories(dir + "/" + d);
    fs::permissions(dir + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    std::ofstream(dir + "/cups-files.conf") << "ServerRoot " << dir << "\nRequestRoot " << dir << "/spool\nTempDir "
                                            << dir << "/tmp\nCacheDir " << dir << "/cache\nStateDir " << dir
                                            << "/state\nErrorLog " << dir << "/error_log\nAccessLog " << dir
                                            << "/access_log\nPageLog " << dir << "/page_log\n";
    std::ofstream(dir + "/cupsd.conf") << "Listen 127.0.0.1:" << port
                                       << "\nBrowsing No\nWebInterface No\nLogLevel warn\nAccessLogLevel all\n"
                                          "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                                          "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                          "</Policy>\n";
  }
  ~PrivateCups() {
    stop();
    std::filesystem::remove_all(dir);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }

  // Starts cupsd and waits until it answers (the print server opens on this
  // thread's server).
  bool start() {
    std::string conf = dir + "/cupsd.conf", files = dir + "/cups-files.conf";
    const char* argv[] = {"/usr/sbin/cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    // It must see SIGTERM, which a program with the console signal thread
    // blocks (and a child inherits).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid = -1;
      return false;
    }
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

  // A CUPS command line run against this server (lpadmin -h ...).
  int command(const std::string& line) const {
    return std::system(("CUPS_SERVER=" + server() + " " + line + " >/dev/null 2>&1").c_str());
  }
  // A raw queue on this server (nothing is printed to it).
  bool addQueue(const std::string& name) const {
    return command("lpadmin -p " + name + " -v ipp://127.0.0.1:18632/ipp/print -E") == 0;
  }

  // Lines of the access log naming this operation.
  int requestsLogged(const std::string& operation) const {
    std::ifstream log(dir + "/access_log");
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find(" " + operation + " ") != std::string::npos) ++n;
    return n;
  }

 private:
  int port;
  std::string dir;
  pid_t pid = -1;
};

}  // namespace cups_test
