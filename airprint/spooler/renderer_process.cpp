// The renderer started, watched and ended from the service's side: the
// child gets only its document, its output and the log, and is killed past
// its memory, time or a cancel; its output is never trusted as a path.
#include "airprint/spooler/renderer_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include "core/log.h"
#include "core/thread.h"
#include "kernel32/module.h"

extern char** environ;

namespace pressbridge {
namespace renderer {

namespace {

const char* const function = "pressbridge::renderer::run";

uint64_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// A descriptor above the ones the child is given, so that moving it into
// place never overwrites another.
int above(int fd) {
  if (fd < 0) return -1;
  return fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

// "pages=N orientation=N" and the like, by key.
int valueOf(const std::string& line, const char* key) {
  const std::string k = std::string(key) + "=";
  size_t at = line.find(k);
  if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) return 0;
  return std::atoi(line.c_str() + at + k.size());
}

std::string wordOf(const std::string& line, const char* key) {
  const std::string k = std::string(key) + "=";
  size_t at = line.find(k);
  if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) return std::string();
  size_t end = line.find(' ', at);
  return line.substr(at + k.size(), end == std::string::npos ? std::string::npos : end - at - k.size());
}

}  // namespace

std::string programPath() {
  const std::string folder = pb::programFolder();
  return folder.empty() ? std::string() : folder + PB_RENDERER_PROGRAM_NAME;
}

bool account(uid_t& uid, gid_t& gid) {
  if (geteuid() != 0) {
    uid = geteuid(), gid = getegid();
    return true;
  }
  for (const char* name : {accountName, fallbackAccountName}) {
    passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_uid != 0) {
      uid = found->pw_uid, gid = found->pw_gid;
      return true;
    }
  }
  return false;
}

bool ensureAccount() {
  passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwnam_r(accountName, &entry, buffer, sizeof buffer, &found) == 0 && found) return true;
  if (geteuid() != 0) return false;
  // Tests name a program of their own, as they do for systemctl.
  const char* program = std::getenv("PB_USERADD");
  if (!program || !*program) program = "useradd";
  const char* const argv[] = {program, "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                              "--shell", "/usr/sbin/nologin", accountName, nullptr};
  const char* const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv),
                   const_cast<char* const*>(environment)) != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint64_t outputLimitFor(const std::string& folder, uint64_t keepFree) {
  struct statvfs disk;
  if (statvfs(folder.c_str(), &disk) != 0) return maxOutputBytes;
  const uint64_t available = uint64_t(disk.f_bavail) * disk.f_frsize;
  return available > keepFree ? std::min(available - keepFree, maxOutputBytes) : 1;
}

result run(const run_request& request) {
  result r;
  const std::string program = programPath();
  uid_t uid;
  gid_t gid;
  if (program.empty() || !account(uid, gid)) {
    PB_LOG(log::error, function, "renderer: no program or account for job %lld", static_cast<long long>(request.jobOID));
    return r;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return r;
  const int document = above(request.document), third = above(request.third), resultWrite = above(pipeFds[1]);
  ::close(pipeFds[1]);
  const int resultRead = pipeFds[0];

  std::vector<std::string> words = {program, "--uid", std::to_string(uid), "--gid", std::to_string(gid),
                                    "--output-limit", std::to_string(request.outputLimit)};
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const char* const environment[] = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (document >= 0) posix_spawn_file_actions_adddup2(&actions, document, documentDescriptor);
  else posix_spawn_file_actions_addopen(&actions, documentDescriptor, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, resultWrite, resultDescriptor);
  if (third >= 0) posix_spawn_file_actions_adddup2(&actions, third, outputDescriptor);
  // Whatever else the service holds stays with the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, outputDescriptor + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                  const_cast<char* const*>(environment));
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  for (int fd : {document, third, resultWrite})
    if (fd >= 0) ::close(fd);
  if (spawned != 0) {
    ::close(resultRead);
    PB_LOG(log::error, function, "renderer: unable to start %s for job %lld: %s", program.c_str(),
           static_cast<long long>(request.jobOID), std::strerror(spawned));
    return r;
  }
  if (request.started) request.started(pid);

  const auto start = std::chrono::steady_clock::now();
  const char* killedFor = nullptr;
  bool open = true;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    if (open) {
      pollfd p{resultRead, POLLIN, 0};
      if (poll(&p, 1, watchIntervalMs) > 0) {
        char buffer[512];
        const ssize_t n = ::read(resultRead, buffer, sizeof buffer);
        if (n > 0 && r.line.size() < 4096) r.line.append(buffer, size_t(n));
        if (n == 0) open = false;
      }
    } else {
      usleep(watchIntervalMs * 1000);
    }
    if (killedFor) continue;
    if (residentBytes(pid) > maxResidentBytes) killedFor = "memory";
    else if (request.canceled && *request.canceled) killedFor = "cancel";
    else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(maxWallSeconds)) killedFor = "time";
    if (killedFor) kill(pid, SIGKILL);
  }
  ::close(resultRead);
  r.line = r.line.substr(0, r.line.find('\n'));
  r.pages = valueOf(r.line, "pages");
  r.orientation = valueOf(r.line, "orientation");

  const long long job = static_cast<long long>(request.jobOID);
  if (killedFor && std::strcmp(killedFor, "cancel") == 0) {
    r.how = outcome::canceled;
    PB_LOG(log::info, function, "renderer: job %lld canceled while it was rendered", job);
    return r;
  }
  if (killedFor) r.limit = killedFor;
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) r.limit = "processor time";
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) r.limit = "output";
  else if (WIFEXITED(status) && WEXITSTATUS(status) == exitTooLarge) {
    r.limit = wordOf(r.line, "limit");
    if (r.limit.empty()) r.limit = "memory";
  }
  if (!r.limit.empty()) {
    r.how = outcome::tooLarge;
    PB_LOG(log::error, function, "renderer: job %lld past its %s limit", job, r.limit.c_str());
  } else if (WIFSIGNALED(status)) {
    r.how = outcome::crashed;
    PB_LOG(log::error, function, "renderer: job %lld ended by signal %d", job, WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.how = outcome::done;
  } else {
    r.how = WIFEXITED(status) && WEXITSTATUS(status) == exitFailed ? outcome::failed : outcome::crashed;
    PB_LOG(log::error, function, "renderer: job %lld failed (exit %d): %s", job,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1, r.line.c_str());
  }
  return r;
}

// --- conversions ---------------------------------------------------------

namespace {

struct conversion {
  airprint::rasterFormat format;
  std::string path;
  airprint::pageSize size;
  int64_t jobOID;
  std::function<uint64_t()> keepFree;
  airprint::conversion_callback done;
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);
  uint64_t keptFree = minFreeDiskBytes;  // keepFree's answer as it starts
};
std::deque<conversion> waiting;  // run-loop thread only; the first one runs
smart_ptr<pressbridge::thread> worker;

// The converted file back in the spool folder under its name, ours again;
// anything but a plain file the renderer made is refused.
bool takeBack(const std::string& folder, const std::string& path) {
  const std::string inside = folder + "/document";
  const int fd = open(inside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  const bool plain = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (plain) {
    if (fchown(fd, geteuid(), getegid()) != 0 || fchmod(fd, 0600) != 0) {}
  }
  if (fd >= 0) ::close(fd);
  return plain && std::rename(inside.c_str(), path.c_str()) == 0;
}

void removeFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlinkat(fd, e->d_name, 0);
    closedir(d);
  } else if (fd >= 0) {
    ::close(fd);
  }
  rmdir(folder.c_str());
}

airprint::conversionResult convert(const conversion& c) {
  using airprint::conversionResult;
  const size_t slash = c.path.find_last_of('/');
  if (slash == std::string::npos) return conversionResult::unreadable;
  if (*c.canceled) return conversionResult::unreadable;
  const std::string spool = c.path.substr(0, slash);
  std::string folder = spool + "/render-XXXXXX";
  if (!mkdtemp(folder.data())) return conversionResult::unreadable;
  uid_t uid;
  gid_t gid;
  bool ready = account(uid, gid) && chown(folder.c_str(), uid, gid) == 0 && chmod(folder.c_str(), 0700) == 0;
  const std::string inside = folder + "/document";
  bool moved = ready && std::rename(c.path.c_str(), inside.c_str()) == 0;
  ready = moved && chown(inside.c_str(), uid, gid) == 0;
  result r;
  if (ready) {
    run_request request;
    request.arguments = {"convert",  "--format", c.format == airprint::rasterFormat::urf ? "urf" : "pwg",
                         "--width",  std::to_string(c.size.width), "--height", std::to_string(c.size.height)};
    request.third = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    request.outputLimit = outputLimitFor(spool, c.keptFree);
    request.jobOID = c.jobOID;
    request.canceled = c.canceled.get();
    r = run(request);
    if (request.third >= 0) ::close(request.third);
  }
  // Converted or not, the document goes back where it was.
  if (moved && !takeBack(folder, c.path)) {
    PB_LOG(log::error, "pressbridge::renderer::convertInTurn", "renderer: job %lld left no plain document",
           static_cast<long long>(c.jobOID));
    r.how = outcome::failed;
  }
  removeFolder(folder);
  switch (r.how) {
    case outcome::done:
      return conversionResult::converted;
    case outcome::tooLarge:
      return conversionResult::tooLarge;
    default:
      return conversionResult::unreadable;
  }
}

void startNext();

void finished(airprint::conversionResult result) {
  worker = smart_ptr<pressbridge::thread>();
  airprint::conversion_callback done = std::move(waiting.front().done);
  waiting.pop_front();
  if (!waiting.empty()) startNext();
  if (done) done(result);
}

void startNext() {
  const conversion& next = waiting.front();
  worker = smart_ptr<pressbridge::thread>(new pressbridge::thread());
  runloop* loop = runloop::instance();
  // What others were promised is known here only; the worker reads the
  // free disk itself, just before the renderer starts.
  conversion copy{next.format, next.path, next.size, next.jobOID, nullptr, nullptr, next.canceled,
                  next.keepFree ? next.keepFree() : minFreeDiskBytes};
  if (!worker->start([loop, copy]() {
        const airprint::conversionResult result = convert(copy);
        loop->dispatch([result]() { finished(result); });
      })) {
    PB_LOG(log::error, "pressbridge::renderer::convertInTurn", "unable to start the conversion thread");
    loop->dispatch([]() { finished(airprint::conversionResult::unreadable); });
  }
}

}  // namespace

bool convertInTurn(airprint::rasterFormat format, const std::string& path, airprint::pageSize size, int64_t jobOID,
                   std::function<uint64_t()> keepFree, airprint::conversion_callback done) {
  if (waiting.size() >= airprint::maxWaitingConversions) {
    PB_LOG(log::error, "pressbridge::renderer::convertInTurn", "%zu documents are waiting for conversion already",
           waiting.size());
    return false;
  }
  conversion c{format, path, size, jobOID, std::move(keepFree), std::move(done)};
  waiting.push_back(std::move(c));
  if (waiting.size() == 1) startNext();
  return true;
}

bool cancelConversion(int64_t jobOID) {
  for (auto& c : waiting)
    if (c.jobOID == jobOID && jobOID != 0) {
      *c.canceled = true;  // the running one is killed; a waiting one ends at once when its turn comes
      return true;
    }
  return false;
}

}  // namespace renderer
}  // namespace pressbridge
