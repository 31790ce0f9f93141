// A print server of a test's own: a cupsd with its own configuration,
// spool, state and logs, listening on a domain socket and a loopback port,
// and IPP printers of its own (ippeveprinter) that keep what they print;
// with the small process helpers they need. Nothing of the computer's
// print server is touched.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32/run_command.h"
#include "service/main_support.h"

namespace owncups {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

inline bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

// Spawns a program with its output in a file; `group` makes it the leader
// of a process group of its own.
inline pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& environment, const fs::path& log,
            bool group) {
  std::vector<std::string> w = words, e = environment;
  std::vector<char*> argv, envp;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  maintest::defaultSignals signals;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&signals.attributes, 0);
  }
  posix_spawnattr_setflags(&signals.attributes, flags);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &signals.attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the end of a child; SIGKILL (to its group when `group`) after
// the time. True when it ended by itself with exit code 0.
inline bool finish(pid_t pid, std::chrono::milliseconds patience, bool group = false) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The processes whose parent is this one, as "pid command line"; this test
// is their subreaper, so whatever a child left behind comes here.
inline std::map<pid_t, std::string> ourChildren(pid_t except) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  std::map<pid_t, std::string> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == except) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::string command = maintest::readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    found[pid] = command;
  }
  if (proc) closedir(proc);
  return found;
}

// A cupsd of the test's own: configuration, spool, state and logs in its
// folder, listening on a domain socket there and a loopback port, open to
// every local client, announcing nothing.
class ownCups {
 public:
  explicit ownCups(const fs::path& root) : root(root), socket((root / "cups.sock").string()), port(freePort()) {
    for (const char* d : {"etc/ppd", "spool/tmp", "cache", "state", "log"}) fs::create_directories(root / d);
    std::ofstream(root / "etc/cupsd.conf") << "LogLevel warn\n"
                                           << "Listen " << socket << "\n"
                                           << "Listen 127.0.0.1:" << port << "\n"
                                           << "Browsing No\nBrowseLocalProtocols none\nWebInterface No\n"
                                           << "DefaultShared No\nDefaultAuthType None\n"
                                           << "<Location />\n  Order allow,deny\n  Allow localhost\n</Location>\n"
                                           << "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                           << "  </Limit>\n</Policy>\n";
    std::ofstream(root / "etc/cups-files.conf")
        << "ServerRoot " << (root / "etc").string() << "\nRequestRoot " << (root / "spool").string()
        << "\nTempDir " << (root / "spool/tmp").string() << "\nCacheDir " << (root / "cache").string()
        << "\nStateDir " << (root / "state").string() << "\nErrorLog " << (root / "log/error_log").string()
        << "\nAccessLog " << (root / "log/access_log").string() << "\nPageLog " << (root / "log/page_log").string()
        << "\nUser lp\nGroup lp\nSystemGroup root\nFileDevice No\n";
  }
  ~ownCups() { stop(); }

  bool start() {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    pid = spawn({"/usr/sbin/cupsd", "-f", "-c", (root / "etc/cupsd.conf").string(), "-s",
                 (root / "etc/cups-files.conf").string()},
                environment, root / "log/cupsd.out", true);
    for (int i = 0; i < 100 && pid > 0; ++i) {
      std::string out;
      if (lpstat({"-r"}, &out) == 0 && out.find("scheduler is running") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    finish(pid, 20s, true);
    pid = -1;
  }

  int lpstat(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> command = {"env", "LC_ALL=C", "CUPS_SERVER=" + socket, "lpstat"};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command, "", out);
  }
  int run(const std::vector<std::string>& program) const {
    std::vector<std::string> command = {"env", "CUPS_SERVER=" + socket};
    command.insert(command.end(), program.begin(), program.end());
    std::string ignored;
    return runCommand(command, "", &ignored);
  }
  // Queue name to device URI.
  std::map<std::string, std::string> queues() const {
    std::string out;
    lpstat({"-v"}, &out);
    std::map<std::string, std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("device for ", 0) == 0) {
        const size_t colon = line.find(": ");
        found[line.substr(11, colon - 11)] = line.substr(colon + 2);
      }
    return found;
  }
  std::string errorLog() const { return maintest::readText(root / "log/error_log"); }
  // What lpstat -v says, for a failure message.
  std::string listing() const {
    std::string out;
    const int status = lpstat({"-v"}, &out);
    return "lpstat -v (exit " + std::to_string(status) + "):\n" + out + errorLog();
  }

  fs::path root;
  std::string socket;
  int port;
  pid_t pid = -1;
};

// An IPP Everywhere printer on a loopback port that keeps each document in
// its folder; not announced.
class ownPrinter {
 public:
  ownPrinter(const fs::path& folder, const std::string& name) : folder(folder), port(freePort()) {
    fs::create_directories(folder);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    // A command that "prints" at once: without one ippeveprinter takes its
    // time to simulate a printer.
    pid = spawn({"/usr/sbin/ippeveprinter", "-c", "/bin/true", "-p", std::to_string(port), "-n", "localhost", "-r", "off", "-k", "-d",
                 folder.string(), "-f", "application/pdf,image/jpeg,image/png,image/pwg-raster,image/urf", name},
                environment, folder.string() + ".log", true);
    for (int i = 0; i < 100 && pid > 0 && !portAnswers(port); ++i) std::this_thread::sleep_for(100ms);
  }
  ~ownPrinter() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    finish(pid, 20s, true);
  }
  bool started() const { return pid > 0 && portAnswers(port); }
  std::string uri() const { return "ipp://localhost:" + std::to_string(port) + "/ipp/print"; }

  fs::path folder;
  int port;
  pid_t pid = -1;
};

}  // namespace owncups
