// The renderer started, watched and ended from the service's side: the
// child starts in a sandbox of its own (session, namespaces, a read-only
// view of the computer, limits, another account, a system-call filter),
// gets only its document, its output and a log pipe, and is killed past
// its memory, time or a cancel; only descriptors cross back.
#include "airprint/spooler/renderer_process.h"

#include <dirent.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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
#include <mutex>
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

// --- the sandbox -----------------------------------------------------------

// Everything the sandboxed child needs, made before it exists: between the
// clone and the exec it shares the service's memory and makes system calls
// only (no allocation, no lock, no glibc call that thinks it has threads).
struct launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int from[4] = {-1, -1, -1, -1};  // become descriptors 0 to 3
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int namespaces = 0;
  const char* hidden[2] = {nullptr, nullptr};  // covered by an empty folder
  struct limit {
    int resource;
    rlim_t value;
  } limits[8] = {};
  int limitCount = 0;
  const sock_fprog* filter = nullptr;
  // Written by the child when a step fails (the memory is shared).
  const char* failedStep = nullptr;
  int failedErrno = 0;
};

#define PB_NO_SANITIZE __attribute__((no_sanitize("address", "undefined"), noinline))

PB_NO_SANITIZE void note(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  if (syscall(SYS_write, logDescriptor, text, n) < 0) {}
}

PB_NO_SANITIZE int sandboxed(void* argument) {
  launch& l = *static_cast<launch*>(argument);
#define PB_STEP(name, call)          \
  if ((call) != 0) {                 \
    l.failedErrno = errno;           \
    l.failedStep = name;             \
    syscall(SYS_exit_group, 127);    \
  }
  for (int fd = 0; fd < 4; ++fd)
    if (l.from[fd] >= 0) PB_STEP("descriptors", syscall(SYS_dup3, l.from[fd], fd, 0) < 0 ? -1 : 0);
  // Nothing else of the service's.
  syscall(SYS_close_range, 4u, ~0u, 0u);
  // No controlling terminal: a new session.
  PB_STEP("session", syscall(SYS_setsid) < 0 ? -1 : 0);
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } standard = {nullptr, 0, nullptr, 0};  // SIG_DFL
  for (int sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &standard, nullptr, 8);
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);

  if (l.namespaces & CLONE_NEWNS) {
    PB_STEP("private mounts", mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));
    for (const char* folder : l.hidden)
      if (folder && mount("tmpfs", folder, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          "size=4k,mode=0555") != 0 && errno != ENOENT && errno != ENOTDIR)
        PB_STEP("hiding a folder", -1);
    // The computer read only, then a few empty places of its own to write.
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
    if (syscall(SYS_mount_setattr, -1, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) != 0)
      note("sandbox: the computer stays writable to the renderer (mount_setattr refused)\n");
    for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"}) {
      // A renderer kept in a temporary folder (a build or an install there)
      // must still be found: that folder stays the computer's, read only.
      size_t n = 0;
      while (folder[n] && l.program[n] == folder[n]) ++n;
      if (folder[n] == 0 && l.program[n] == '/') {
        note("sandbox: the renderer lives in a temporary folder, which it keeps\n");
        continue;
      }
      if (mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=1m,nr_inodes=64,mode=1777") != 0 &&
          errno != ENOENT)
        PB_STEP("private temporary folders", -1);
    }
    // Its own processes only.
    if ((l.namespaces & CLONE_NEWPID) &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      note("sandbox: the renderer sees the computer's processes (proc refused)\n");
  }
  PB_STEP("working folder", chdir("/"));
  PB_STEP("priority", syscall(SYS_setpriority, PRIO_PROCESS, 0, niceness));
  for (int i = 0; i < l.limitCount; ++i) {
    const rlimit value{l.limits[i].value, l.limits[i].value};
    PB_STEP("limits", syscall(SYS_prlimit64, 0, l.limits[i].resource, &value, nullptr));
  }
  if (l.drop) {
    PB_STEP("groups", syscall(SYS_setgroups, 0, nullptr));
    PB_STEP("group", syscall(SYS_setresgid, l.gid, l.gid, l.gid));
    PB_STEP("account", syscall(SYS_setresuid, l.uid, l.uid, l.uid));
    if (syscall(SYS_setuid, 0) == 0) PB_STEP("account", -1);
  }
  // After the drop, which clears it: the renderer goes with its starter.
  PB_STEP("parent death", syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
  PB_STEP("no new privileges", syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
  if (l.filter) PB_STEP("filter", syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, l.filter, 0, 0));
  syscall(SYS_execve, l.program, l.argv, l.envp);
  l.failedErrno = errno;
  l.failedStep = "exec";
  syscall(SYS_exit_group, 127);
#undef PB_STEP
  return 127;
}

PB_NO_SANITIZE int endAtOnce(void*) {
  syscall(SYS_exit_group, 0);
  return 0;
}

// The namespaces this kernel grants, found once; the ones it refuses are
// logged and left out.
int grantedNamespaces() {
  static std::once_flag once;
  static int granted = 0;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      PB_LOG(log::warning, function, "renderer: not started by root, so without namespaces of its own");
      return;
    }
    static const struct {
      int flag;
      const char* name;
    } kinds[] = {{CLONE_NEWPID, "PID"}, {CLONE_NEWNET, "network"}, {CLONE_NEWNS, "mount"}, {CLONE_NEWIPC, "IPC"}};
    const size_t stackBytes = 64 * 1024;
    void* stack = mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return;
    for (const auto& kind : kinds) {
      const pid_t pid = clone(endAtOnce, static_cast<char*>(stack) + stackBytes,
                              CLONE_VM | CLONE_VFORK | kind.flag | SIGCHLD, nullptr);
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        granted |= kind.flag;
      } else {
        PB_LOG(log::warning, function, "renderer: the kernel refuses a %s namespace (%s); the renderer runs without",
               kind.name, std::strerror(errno));
      }
    }
    munmap(stack, stackBytes);
  });
  return granted;
}

// Refused with EPERM: what reaches beyond the renderer's own process (other
// processes, the network, the kernel's keys, mounts, BPF, the terminal).
const sock_fprog* systemCallFilter() {
  static std::once_flag once;
  static std::vector<sock_filter> program;
  static sock_fprog filter{};
  std::call_once(once, [] {
    scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
    if (!context) return;
    static const char* const refused[] = {
        "ptrace",        "process_vm_readv", "process_vm_writev", "socket",     "mount",          "umount2",
        "pivot_root",    "chroot",           "move_mount",        "open_tree",  "fsopen",         "fsmount",
        "fspick",        "mount_setattr",    "keyctl",            "add_key",    "request_key",    "bpf",
        "perf_event_open", "unshare",        "setns",             "io_uring_setup", "io_uring_enter",
        "io_uring_register", "userfaultfd",  "kexec_load",        "init_module", "finit_module",  "delete_module",
    };
    bool ok = true;
    for (const char* name : refused) {
      const int number = seccomp_syscall_resolve_name(name);
      if (number != __NR_SCMP_ERROR) ok = ok && seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), number, 0) == 0;
    }
    // Typing into a terminal, on any descriptor.
    for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
      ok = ok && seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)) == 0;
    const int memory = ok ? memfd_create("renderer-filter", MFD_CLOEXEC) : -1;
    if (memory >= 0 && seccomp_export_bpf(context, memory) == 0) {
      const off_t size = lseek(memory, 0, SEEK_END);
      program.resize(size_t(size) / sizeof(sock_filter));
      if (size > 0 && pread(memory, program.data(), program.size() * sizeof(sock_filter), 0) == size) {
        filter.len = static_cast<unsigned short>(program.size());
        filter.filter = program.data();
      }
    }
    if (memory >= 0) ::close(memory);
    seccomp_release(context);
    if (!filter.filter) PB_LOG(log::error, function, "renderer: unable to build its system-call filter");
  });
  return filter.filter ? &filter : nullptr;
}

// Text from the renderer as the log may hold it: printable ASCII, every
// other byte as \xNN, and bounded.
std::string escaped(const std::string& text, size_t most = 300) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= most) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The renderer's standard error, into the service's log: a bounded number
// of lines, each escaped and cut.
struct errorLog {
  long long job = 0;
  std::string partial;
  int lines = 0;
  uint64_t dropped = 0;
  static constexpr int maxLines = 20;
  static constexpr size_t maxLineBytes = 300;

  void line(const std::string& text) {
    if (lines >= maxLines) {
      dropped += text.size() + 1;
      return;
    }
    ++lines;
    PB_LOG(log::info, function, "renderer of job %lld: %s", job, escaped(text, maxLineBytes).c_str());
  }
  void add(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (bytes[i] == '\n') {
        line(partial);
        partial.clear();
      } else if (partial.size() < maxLineBytes + 1) {
        partial += bytes[i];
      }
    }
  }
  void end() {
    if (!partial.empty()) line(partial);
    if (dropped > 0)
      PB_LOG(log::info, function, "renderer of job %lld: %llu more bytes of its log left out", job,
             static_cast<unsigned long long>(dropped));
  }
};

// The one result line, strictly: "pages=N orientation=N error=WORD" and an
// optional " limit=WORD"; orientation one of the four (or 0 for none).
bool parseResult(const std::string& line, result& r, std::string& limit) {
  int pages = -1, orientation = -1;
  bool error = false;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    at = end + 1;
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 >= word.size() || word.size() > 40) return false;
    const std::string key = word.substr(0, equals), value = word.substr(equals + 1);
    const bool number = value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
    const bool name = value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    if (key == "pages" && number && pages < 0) pages = std::atoi(value.c_str());
    else if (key == "orientation" && number && orientation < 0) orientation = std::atoi(value.c_str());
    else if (key == "error" && name && !error) error = true;
    else if (key == "limit" && name && limit.empty()) limit = value;
    else return false;
  }
  if (pages < 0 || orientation < 0 || !error) return false;
  if (orientation != 0 && (orientation < 3 || orientation > 6)) return false;
  r.pages = pages;
  r.orientation = orientation;
  return true;
}

// What it wrote does not even begin as a PDF (both modes write one);
// false where the output cannot be read back.
bool wroteNoPDF(int output) {
  char head[5];
  struct stat st;
  if (output < 0 || fstat(output, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const ssize_t n = pread(output, head, sizeof head, 0);
  return n >= 0 && (n < ssize_t(sizeof head) || std::memcmp(head, "%PDF-", sizeof head) != 0);
}

// --- the disk account --------------------------------------------------------

std::mutex diskLock;
std::atomic<uint64_t> uploadsPromised{0};
uint64_t outputsGranted = 0;  // under diskLock

// What a renderer writing on the disk of `fd` may take: at most `asked`,
// and half of what is free beyond the margin and every promise made (the
// uploads' and the other renderers'), so that the next one still gets some.
uint64_t grantOutput(int fd, uint64_t asked) {
  struct statvfs disk;
  std::lock_guard<std::mutex> lock(diskLock);
  uint64_t grant = asked;
  if (fd >= 0 && fstatvfs(fd, &disk) == 0) {
    const uint64_t available = uint64_t(disk.f_bavail) * disk.f_frsize;
    const uint64_t kept = minFreeDiskBytes + uploadsPromised.load() + outputsGranted;
    grant = std::min(asked, available > kept ? (available - kept) / 2 : 0);
  }
  grant = std::max<uint64_t>(grant, 1);
  outputsGranted += grant;
  return grant;
}

void releaseOutput(uint64_t grant) {
  std::lock_guard<std::mutex> lock(diskLock);
  outputsGranted -= std::min(grant, outputsGranted);
}

}  // namespace

void uploadsReserved(uint64_t bytes) { uploadsPromised = bytes; }

uint64_t outputsPromised() {
  std::lock_guard<std::mutex> lock(diskLock);
  return outputsGranted;
}

std::string programPath() {
  // Tests put a program of their own in its place, as they do for useradd.
  const char* replaced = std::getenv("PB_RENDERER_PROGRAM");
  if (replaced && *replaced) return replaced;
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
  const long long job = static_cast<long long>(request.jobOID);
  if (program.empty() || !account(uid, gid)) {
    PB_LOG(log::error, function, "renderer: no program or account for job %lld", job);
    return r;
  }
  launch l;
  l.program = program.c_str();
  int resultPipe[2], errorPipe[2];
  if (pipe2(resultPipe, O_CLOEXEC) != 0) {
    PB_LOG(log::error, function, "renderer: unable to start %s for job %lld: %s", program.c_str(), job,
           std::strerror(errno));
    return r;
  }
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    for (int fd : {resultPipe[0], resultPipe[1]}) ::close(fd);
    return r;
  }
  const int resultRead = resultPipe[0], errorRead = errorPipe[0];
  const int nothing = request.document < 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  l.from[documentDescriptor] = above(request.document >= 0 ? request.document : nothing);
  l.from[resultDescriptor] = above(resultPipe[1]);
  l.from[logDescriptor] = above(errorPipe[1]);
  l.from[outputDescriptor] = above(request.third);
  for (int fd : {resultPipe[1], errorPipe[1], nothing})
    if (fd >= 0) ::close(fd);

  // Its share of the disk, out of the one account, until it ends.
  const uint64_t outputLimit = grantOutput(request.third, std::min(request.outputLimit, maxOutputBytes));
  std::vector<std::string> words = {program, "--output-limit", std::to_string(outputLimit)};
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at exit traces the process, which the filter refuses.
  environment.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  l.argv = argv.data();
  l.envp = envp.data();

  l.drop = geteuid() == 0;
  l.uid = uid, l.gid = gid;
  l.namespaces = grantedNamespaces();
  // The service's data folder (its spool folder inside) as the layer finds
  // it, and the spool folder's older place in the temporary folder.
  const std::string data = [] {
    const char* folder = std::getenv("PB_COMMON_APPDATA");
    return std::string(folder && *folder ? folder : "/var/lib") + "/PressbridgeService";
  }();
  const std::string olderSpool = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/{501201E7-E925-4623-9F70-3F944DA46F7B}";
  }();
  l.hidden[0] = data.c_str();
  l.hidden[1] = olderSpool.c_str();
  auto limit = [&](int resource, rlim_t value) { l.limits[l.limitCount++] = {resource, value}; };
  limit(RLIMIT_CPU, maxCPUSeconds + 5);
  limit(RLIMIT_FSIZE, outputLimit);
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_NOFILE, 64);
#if !defined(__SANITIZE_ADDRESS__)
  limit(RLIMIT_AS, maxAddressSpaceBytes);
#endif
  // Counted per account: every renderer that runs at once, and a few more.
  if (l.drop) limit(RLIMIT_NPROC, maxProcesses);
  l.filter = systemCallFilter();

  const size_t stackBytes = 64 * 1024;
  void* stack = mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t pid = -1;
  int cloneError = 0;
  if (stack != MAP_FAILED) {
    // The starter waits (vfork) until the child has run its program or failed.
    pid = clone(sandboxed, static_cast<char*>(stack) + stackBytes, CLONE_VM | CLONE_VFORK | l.namespaces | SIGCHLD,
                &l);
    cloneError = errno;
    munmap(stack, stackBytes);
  }
  for (int fd : l.from)
    if (fd >= 0) ::close(fd);
  auto notStarted = [&](const char* why, int error) {
    PB_LOG(log::error, function, "renderer: unable to start %s for job %lld: %s: %s", program.c_str(), job, why,
           std::strerror(error));
    ::close(resultRead);
    ::close(errorRead);
    releaseOutput(outputLimit);
    return r;
  };
  if (pid < 0) return notStarted("clone", cloneError);
  if (l.failedStep) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return notStarted(l.failedStep, l.failedErrno);
  }
  if (request.started) request.started(pid);

  const auto start = std::chrono::steady_clock::now();
  const char* killedFor = nullptr;
  bool resultOpen = true, errorOpen = true, waitFailed = false;
  errorLog said;
  said.job = job;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      waitFailed = true;
      break;
    }
    pollfd p[2] = {{resultOpen ? resultRead : -1, POLLIN, 0}, {errorOpen ? errorRead : -1, POLLIN, 0}};
    if (poll(p, 2, watchIntervalMs) > 0) {
      char buffer[4096];
      if (p[0].revents) {
        const ssize_t n = ::read(resultRead, buffer, sizeof buffer);
        if (n > 0 && r.line.size() < 4096) r.line.append(buffer, size_t(n));
        if (n <= 0) resultOpen = false;
      }
      if (p[1].revents) {
        const ssize_t n = ::read(errorRead, buffer, sizeof buffer);
        if (n > 0) said.add(buffer, size_t(n));
        if (n <= 0) errorOpen = false;
      }
    }
    if (!resultOpen && !errorOpen) usleep(watchIntervalMs * 1000);
    if (killedFor) continue;
    if (residentBytes(pid) > maxResidentBytes) killedFor = "memory";
    else if (request.canceled && *request.canceled) killedFor = "cancel";
    else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(maxWallSeconds)) killedFor = "time";
    // The first process of its PID namespace: the rest go with it. Without
    // that namespace, its session's group at least.
    if (killedFor) kill(pid, SIGKILL), kill(-pid, SIGKILL);
  }
  if (waitFailed) {
    const int error = errno;
    kill(pid, SIGKILL), kill(-pid, SIGKILL);
    PB_LOG(log::error, function, "renderer: job %lld: unable to wait for it: %s", job, std::strerror(error));
  }
  if (!(l.namespaces & CLONE_NEWPID)) kill(-pid, SIGKILL);
  releaseOutput(outputLimit);
  // What is left in the pipes (the kernel ended every writer with it).
  char buffer[4096];
  for (ssize_t n; errorOpen && (n = ::read(errorRead, buffer, sizeof buffer)) > 0;) said.add(buffer, size_t(n));
  said.end();
  ::close(resultRead);
  ::close(errorRead);
  r.line = r.line.substr(0, r.line.find('\n'));
  std::string limitSaid;
  const bool understood = parseResult(r.line, r, limitSaid);
  if (!understood) r.pages = r.orientation = 0;

  if (killedFor && std::strcmp(killedFor, "cancel") == 0) {
    r.how = outcome::canceled;
    PB_LOG(log::info, function, "renderer: job %lld canceled while it was rendered", job);
    return r;
  }
  if (waitFailed) {
    r.how = outcome::failed;
    return r;
  }
  if (killedFor) r.limit = killedFor;
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) r.limit = "processor time";
  // The first process of a PID namespace ignores the soft limit's signal;
  // the hard limit's kill is what ends it.
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && usage.ru_utime.tv_sec + usage.ru_stime.tv_sec >= maxCPUSeconds)
    r.limit = "processor time";
  else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) r.limit = "output";
  else if (WIFEXITED(status) && WEXITSTATUS(status) == exitTooLarge) r.limit = limitSaid.empty() ? "memory" : limitSaid;
  if (!r.limit.empty()) {
    r.how = outcome::tooLarge;
    PB_LOG(log::error, function, "renderer: job %lld past its %s limit", job, escaped(r.limit).c_str());
  } else if (WIFSIGNALED(status)) {
    r.how = outcome::crashed;
    PB_LOG(log::error, function, "renderer: job %lld ended by signal %d", job, WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && understood && !wroteNoPDF(request.third)) {
    r.how = outcome::done;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && understood) {
    r.how = outcome::failed;
    PB_LOG(log::error, function, "renderer: job %lld said it was done but wrote no PDF", job);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.how = outcome::failed;
    PB_LOG(log::error, function, "renderer: job %lld ended with a result that is not one: %s", job,
           escaped(r.line).c_str());
  } else {
    r.how = WIFEXITED(status) && WEXITSTATUS(status) == exitFailed ? outcome::failed : outcome::crashed;
    PB_LOG(log::error, function, "renderer: job %lld failed (exit %d): %s", job,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1, escaped(r.line).c_str());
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

airprint::conversionResult convert(const conversion& c) {
  using airprint::conversionResult;
  if (*c.canceled) return conversionResult::unreadable;
  // The renderer gets two descriptors and no folder: the document to read
  // and an empty file of ours to write, which takes the document's place
  // only once it is a whole PDF. No name it could reach is renamed.
  const int input = open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  std::string made = c.path + ".render-XXXXXX";
  const int output = input >= 0 ? mkostemp(made.data(), O_CLOEXEC) : -1;
  result r;
  if (output >= 0) {
    run_request request;
    request.arguments = {"convert",  "--format", c.format == airprint::rasterFormat::urf ? "urf" : "pwg",
                         "--width",  std::to_string(c.size.width), "--height", std::to_string(c.size.height)};
    request.document = input;
    request.third = output;
    const size_t slash = c.path.find_last_of('/');
    request.outputLimit = outputLimitFor(slash == std::string::npos ? "." : c.path.substr(0, slash), c.keptFree);
    request.jobOID = c.jobOID;
    request.canceled = c.canceled.get();
    r = run(request);
  } else {
    PB_LOG(log::error, "pressbridge::renderer::convertInTurn", "unable to give job %lld's document to the renderer",
           static_cast<long long>(c.jobOID));
  }
  struct stat st;
  const bool whole = r.how == outcome::done && output >= 0 && fsync(output) == 0 && fstat(output, &st) == 0 &&
                     st.st_size > 0 && std::rename(made.c_str(), c.path.c_str()) == 0;
  if (output >= 0 && !whole) unlink(made.c_str());
  if (output >= 0) ::close(output);
  if (input >= 0) ::close(input);
  if (whole) return conversionResult::converted;
  return r.how == outcome::tooLarge ? conversionResult::tooLarge : conversionResult::unreadable;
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

namespace {

// Everything under the folder `name` of `parent`, by descriptors that never
// follow a link, then the folder itself; false when some of it stays.
bool removeTree(int parent, const char* name, int depth) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unlinkat(parent, name, 0) == 0;
  bool all = true;
  if (DIR* d = fdopendir(fd)) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    for (const std::string& entry : names)
      if (unlinkat(fd, entry.c_str(), 0) != 0)
        all = (errno == EISDIR || errno == EPERM) && depth < 64 && removeTree(fd, entry.c_str(), depth + 1) && all;
    closedir(d);
  } else {
    ::close(fd);
    return false;
  }
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && all;
}

}  // namespace

int removeLeftovers(const std::string& spool) {
  const int fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  if (DIR* d = fdopendir(dup(fd))) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "render-", 7) == 0 || std::strstr(e->d_name, ".render-")) names.push_back(e->d_name);
    closedir(d);
  }
  int removed = 0;
  for (const std::string& name : names) removed += removeTree(fd, name.c_str(), 0) ? 1 : 0;
  ::close(fd);
  return removed;
}

}  // namespace renderer
}  // namespace pressbridge
