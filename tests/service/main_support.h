// Runs the real PressbridgeService program in a folder of the test's own:
// data, registry, temporary, unit and PAM folders, no syslog, and a
// stand-in for systemctl that records its arguments, so that nothing the
// program does reaches the machine's service manager.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace maintest {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How often `needle` occurs in the text.
inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Success when the lines occur in the text in this order.
inline ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing, or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// Spawn attributes that give a child the console signals unblocked and at
// their defaults: the layer keeps them blocked in the test program for its
// signal thread, and the child must see them.
class defaultSignals {
 public:
  defaultSignals() {
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~defaultSignals() { posix_spawnattr_destroy(&attributes); }
  defaultSignals(const defaultSignals&) = delete;
  defaultSignals& operator=(const defaultSignals&) = delete;

  posix_spawnattr_t attributes;
};

struct outcome {
  bool exited = false;  // ended by itself (not killed by the test)
  int status = 0;       // waitpid status
  std::string log;      // standard output and error
};

class sandbox {
 public:
  sandbox() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pb-main-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    root = mkdtemp(buffer.data());
    for (const char* name : {"common", "local", "registry", "tmp", "units", "pam"}) fs::create_directories(root / name);
    units = root / "units";
    pam = root / "pam";
    systemctlCalls = root / "systemctl.calls";
    systemctl = root / "systemctl";
    // Answers "show" like systemd for a unit that is not running.
    std::ofstream script(systemctl);
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> '" << systemctlCalls.string() << "'\n"
           << "if [ \"$1\" = show ]; then echo ActiveState=inactive; echo MainPID=0; fi\n"
           << "exit 0\n";
    script.close();
    fs::permissions(systemctl, fs::perms::owner_all);
  }
  ~sandbox() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  fs::path unitFile() const { return units / "Pressbridge.service"; }

  std::vector<std::string> environment() const {
    static const char* const replaced[] = {"PB_",           "TMPDIR=", "NOTIFY_SOCKET=", "ASAN_OPTIONS=",
                                           "XDG_DATA_HOME=", "XDG_CONFIG_HOME="};
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool keep = true;
      for (const char* prefix : replaced) keep = keep && entry.rfind(prefix, 0) != 0;
      if (keep) variables.push_back(entry);
    }
    variables.push_back("PB_COMMON_APPDATA=" + (root / "common").string());
    variables.push_back("PB_LOCAL_APPDATA=" + (root / "local").string());
    variables.push_back("PB_REGISTRY_ROOT=" + (root / "registry").string());
    variables.push_back("TMPDIR=" + (root / "tmp").string());
    variables.push_back("PB_SYSTEMD_UNIT_DIR=" + units.string());
    variables.push_back("PB_SYSTEMCTL=" + systemctl.string());
    variables.push_back("PB_PAM_DIR=" + pam.string());
    variables.push_back("PB_SYSLOG_SOCKET=" + (root / "no-syslog").string());
    // The program's exit code is what counts here.
    variables.push_back("ASAN_OPTIONS=detect_leaks=0");
    return variables;
  }

  fs::path root, units, pam, systemctl, systemctlCalls;
};

class process {
 public:
  // `extra` variables ("NAME=value") come on top of the sandbox's and
  // replace those of the same name.
  process(const sandbox& box, const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extra = {})
      : logFile(box.root / ("run" + std::to_string(++runs()) + ".log")) {
    std::vector<std::string> variables;
    for (const std::string& entry : box.environment()) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& e : extra) replaced = replaced || e.rfind(name, 0) == 0;
      if (!replaced) variables.push_back(entry);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // Killed when the test ends, also by an abort: a program left running
    // would hold the service port for every later test.
    std::vector<std::string> words{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string path = logFile.string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    defaultSignals signals;
    if (posix_spawn(&pid, words[0].c_str(), &actions, &signals.attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  bool started() const { return pid > 0; }
  std::string log() const { return readText(logFile); }

  // False once the program has ended (it is then reaped; `finish` reports
  // how it ended).
  bool running() {
    if (pid <= 0) return false;
    if (waitpid(pid, &lastStatus, WNOHANG) != pid) return true;
    pid = 0;
    reaped = true;
    return false;
  }

  // Waits until the log holds the text, the program ended or the time is up.
  bool waitForLog(const std::string& text, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      if (!running()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void signal(int sig) {
    if (pid > 0) kill(pid, sig);
  }
  pid_t id() const { return pid; }

  // Waits for the end; kills the program when the time is up.
  outcome finish(int milliseconds) {
    outcome result;
    if (reaped) {  // ended while running() or waitForLog looked
      result.exited = true;
      result.status = lastStatus;
    } else if (pid > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      for (;;) {
        if (waitpid(pid, &result.status, WNOHANG) == pid) {
          result.exited = true;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &result.status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid = 0;
    }
    result.log = log();
    return result;
  }

 private:
  static int& runs() {
    static int count = 0;
    return count;
  }

  fs::path logFile;
  pid_t pid = -1;
  bool reaped = false;
  int lastStatus = 0;
};

// Runs the program to its end, at most `milliseconds`.
inline outcome run(const sandbox& box, const std::string& program, const std::vector<std::string>& args,
                   int milliseconds = 30000) {
  process p(box, program, args);
  return p.finish(milliseconds);
}

// Waits until nothing listens on the port (another program run of this
// machine may still hold it).
inline bool waitForFreePort(int port, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

inline bool exitedWithZero(const outcome& o) { return o.exited && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

}  // namespace maintest
