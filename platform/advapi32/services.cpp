// The service control manager over systemd, and the service dispatcher.
//
// A service is the unit file "<name>.service" in the unit folder; what the
// Windows calls change is written into it, and systemctl (run without a
// shell) reloads, enables, starts, stops and disables it. The state comes
// from `systemctl show`.
#include <windows.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "advapi32/whole_file.h"
#include "kernel32/console_signals.h"
#include "kernel32/errors.h"
#include "kernel32/text.h"

// Carries out service manager calls by editing systemd unit files and running systemctl, and runs
// a service's main function and control handler inside the service process. On the manager side, a
// call checks its handle and rights, validates its arguments, then touches the unit file or asks
// systemctl, and reports failure through the last error. On the service side, one Dispatcher
// object is shared by the dispatcher thread, the service main thread and the signal thread; its
// mutex guards the state and an eventfd wakes the loop. A service must register its handler before
// it can report status, and those reports go to systemd as notifications.
extern char** environ;

// One object per open handle, owned by openHandles from newHandle until CloseServiceHandle deletes
// it. The fields are set at creation and only read afterwards.
struct SC_HANDLE__ {
  enum class Kind { manager, service } kind;
  DWORD access;
  std::string name;  // service: its name, without ".service"
};

namespace {

// ---- handles ----

std::mutex handleLock;
// Membership decides whether a handle is open, so an unknown pointer can be refused without being
// dereferenced. Guarded by handleLock.
std::set<SC_HANDLE> openHandles;
// Guarded by handleLock as well, and known only inside this process.
bool databaseLocked = false;
int databaseLockToken;  // its address is the lock

SC_HANDLE newHandle(SC_HANDLE__::Kind kind, DWORD access, std::string name = {}) {
  // Generic rights ask for everything a handle of its kind can do.
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
    // The specific rights are added to the generic bit, because checked compares specific rights
    // and would not recognise GENERIC_ALL.
    access |= kind == SC_HANDLE__::Kind::manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
  }
  auto handle = new SC_HANDLE__{kind, access, std::move(name)};
  std::lock_guard<std::mutex> guard(handleLock);
  openHandles.insert(handle);
  return handle;
}

// The handle when it is open, of that kind and has the rights; otherwise
// null with the last error set.
SC_HANDLE checked(SC_HANDLE handle, SC_HANDLE__::Kind kind, DWORD rights) {
  {
    std::lock_guard<std::mutex> guard(handleLock);
    // The set lookup must come before handle->kind: for a closed or made-up handle the second test
    // would read memory that is not ours.
    if (!openHandles.count(handle) || handle->kind != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  // Every requested right must be present, not just one of them. A rights value of 0 passes for
  // any open handle of the right kind.
  if ((handle->access & rights) != rights) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return handle;
}

// ---- systemd ----

std::string unitFolder() {
  const char* dir = std::getenv("PB_SYSTEMD_UNIT_DIR");
  // An empty variable counts as unset, otherwise unit paths would start at the root folder.
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string unitPath(const std::string& name) { return unitFolder() + "/" + name + ".service"; }

bool validServiceName(const std::string& name) {
  // The name becomes a file name and a systemctl argument. Leaving out the slash keeps "a/b" from
  // reaching another folder, and leaving out blanks keeps dependency lists splittable.
  if (name.empty() || name.size() > 200) return false;
  // The character is unsigned because isalnum is undefined for negative values, which UTF-8 bytes
  // would give as plain char.
  for (unsigned char c : name) {
    if (!isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  }
  return true;
}

// The service name as the unit's name; false with the last error set when
// it cannot be one.
bool unitName(LPCWSTR serviceName, std::string& name) {
  if (!serviceName) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  name = pb::toUtf8(serviceName);
  if (!validServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// Runs systemctl with the arguments; returns its exit status, -1 when it
// could not run. Standard output goes to *output when asked for.
int systemctl(const std::vector<std::string>& args, std::string* output = nullptr) {
  const char* program = std::getenv("PB_SYSTEMCTL");
  std::string path = program && *program ? program : "systemctl";
  std::vector<char*> argv{path.data()};
  // argv needs writable char pointers, so the arguments are copied; the copies must live until the
  // spawn call has returned.
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child. The duplicate made on descriptor 1 does
  // not carry that flag, so standard output stays open.
  if (output && pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input, systemctl cannot wait for or consume terminal input meant for
  // this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The layer keeps the console signals blocked; the child must not inherit
  // that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Signals ignored in the parent would stay ignored across exec, so these are reset to their
  // default action as well as unblocked.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // Looks the program up in PATH when it has no slash. The result is an error number, not -1 with
  // errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (output) {
    // The parent's write end must be closed before reading, or the read loop would never see end
    // of file.
    close(out[1]);
    if (rc == 0) {
      char buffer[1024];
      ssize_t n;
      // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
      // An interrupted read is retried.
      while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) output->append(buffer, n);
      }
    }
    close(out[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // Only an interruption is retried; any other failure means the exit status cannot be learned.
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and counts as -1, the same as one that could not
  // run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A systemctl step that failed means the service manager did not do it.
bool systemctlOk(const std::vector<std::string>& args) {
  if (systemctl(args) == 0) return true;
  SetLastError(RPC_S_SERVER_UNAVAILABLE);
  return false;
}

struct UnitState {
  DWORD state = 0;
  DWORD pid = 0;
};

// Asks for two properties and parses the "key=value" lines by prefix, so their order does not
// matter. On false the last error is set and result may be partly filled.
bool queryUnit(const std::string& name, UnitState& result) {
  std::string out;
  if (systemctl({"show", "--property=ActiveState", "--property=MainPID", "--", name + ".service"},
                &out) != 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  std::istringstream lines(out);
  std::string line, active;
  while (std::getline(lines, line)) {
    // 12 is the length of "ActiveState=", so "ActiveState=active" leaves "active".
    if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    if (line.rfind("MainPID=", 0) == 0) result.pid = DWORD(std::strtoul(line.c_str() + 8, nullptr, 10));
  }
  if (active == "active" || active == "reloading" || active == "refreshing") {
    result.state = SERVICE_RUNNING;
  } else if (active == "activating") {
    result.state = SERVICE_START_PENDING;
  } else if (active == "deactivating") {
    result.state = SERVICE_STOP_PENDING;
  } else if (active == "inactive" || active == "failed" || active == "maintenance") {
    // A failed unit is reported as stopped, which lets StartServiceW try it again.
    result.state = SERVICE_STOPPED;
  } else {
    // An absent or unknown state is treated as no usable answer rather than guessed at.
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  if (result.state == SERVICE_STOPPED) result.pid = 0;
  return true;
}

void fillStatus(const UnitState& unit, SERVICE_STATUS& status) {
  status = SERVICE_STATUS{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = unit.state;
  // Controls are offered only in the running state; while pending or stopped the mask stays 0.
  if (unit.state == SERVICE_RUNNING) status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

// ---- unit files ----

// A value systemd reads as the text itself: no specifiers, one line, no
// continuation.
std::string unitText(const std::string& text) {
  // Percent signs are doubled because systemd expands specifiers: "50% load" becomes "50%% load".
  // Trailing backslashes are removed afterwards, as one at the end would join the next line onto
  // the value.
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// One argument of ExecStart: quoted when needed, with systemd's escapes.
std::string execArgument(const std::string& arg, bool alwaysQuote) {
  // An empty argument needs quotes or it would vanish, and a lone semicolon would separate
  // commands.
  bool quote = alwaysQuote || arg.empty() || arg.find_first_of(" \t\"'\\;") != std::string::npos;
  std::string out;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      // A doubled dollar stops systemd from substituting an environment variable: the argument "a
      // $b" is written as "a $$b" within quotes.
      out += "$$";
    } else if (quote && (c == '"' || c == '\\')) {
      // Escapes are added only inside quotes. A backslash or double quote in the argument already
      // forces quoting, so neither is missed.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

// Splits a Windows command line as the C runtime does: the program name up
// to its closing quote (or a blank), then arguments with the backslash and
// quote rules.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    // The program name has no escape rules: it ends at the next quote, or takes the rest of the
    // line when there is none.
    size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  // Added even when empty, so the result has at least one element and CreateServiceW can read
  // args[0].
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // One argument may mix quoted and unquoted stretches; blanks end it only outside quotes.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Backslashes matter only before a quote, where each pair gives one. Three backslashes and
        // a quote give one backslash and a literal quote; two give one backslash, and the quote
        // opens or closes a stretch.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          // An odd count leaves one backslash to escape the quote, which becomes text and does not
          // change the quoted state.
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // Two quotes in a row inside a quoted stretch stand for one literal quote, and the
          // stretch goes on.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Without a following quote the backslashes are plain text, so C:\\dir keeps both of its
        // backslashes.
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// Dependencies by their Windows names; others are taken as unit names.
bool dependencyUnits(LPCWSTR multiString, std::string& units) {
  // The list is a run of null-terminated strings closed by an empty one. A null pointer or an
  // empty list adds no units and succeeds.
  for (LPCWSTR p = multiString; p && *p; p += wcslen(p) + 1) {
    std::string name = pb::toUtf8(p);
    std::string unit;
    if (name == "Bonjour Service") {
      unit = "avahi-daemon.service";
    } else if (name == "Spooler") {
      unit = "cups.service";
    } else if (validServiceName(name)) {
      unit = name + ".service";
    } else {
      // Units already appended stay in the output, so the caller must discard it on failure.
      return false;
    }
    units += (units.empty() ? "" : " ") + unit;
  }
  return true;
}

// Blank lines and comments are kept as lines, so an edit followed by writeUnit preserves the parts
// it did not change.
bool readUnit(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) {
    pb::setLastErrorFromErrno();
    return false;
  }
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return true;
}

bool writeUnit(const std::string& path, const std::vector<std::string>& lines, bool mustBeNew) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (pb::writeWholeFile(path, text, 0644, mustBeNew)) return true;
  // When the file had to be new, an existing one means the service exists; other failures are
  // translated from errno.
  SetLastError(mustBeNew && errno == EEXIST ? ERROR_SERVICE_EXISTS : pb::win32ErrorFromErrno(errno));
  return false;
}

// Sets (or, with a null value, removes) key= in [section].
void setUnitKey(std::vector<std::string>& lines, const std::string& section, const std::string& key,
                const char* value) {
  std::string header = "[" + section + "]";
  size_t start = 0;
  while (start < lines.size() && lines[start] != header) ++start;
  if (start == lines.size()) {
    if (!value) return;
    // A missing section goes at the end, set apart by a blank line.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(header);
  }
  // The section runs up to the next line starting with a bracket, or to the end of the list, so
  // the same key in another section is not touched.
  size_t end = start + 1;
  while (end < lines.size() && !(lines[end].size() > 1 && lines[end][0] == '[')) ++end;
  for (size_t i = start + 1; i < end; ++i) {
    // Matching includes the equals sign, so "Restart" does not match "RestartSec=". Only the first
    // match is changed or removed.
    if (lines[i].rfind(key + "=", 0) == 0) {
      if (value) {
        lines[i] = key + "=" + value;
      } else {
        lines.erase(lines.begin() + i);
      }
      return;
    }
  }
  if (!value) return;
  size_t at = end;
  while (at > start + 1 && lines[at - 1].empty()) --at;  // keep the blank line before the next section
  // For "[Unit]", "Description=x", "", "[Service]" the section ends at index 3, the blank line
  // moves the position back to 2, and the new key lands right after Description.
  lines.insert(lines.begin() + at, key + "=" + value);
}

// ---- the dispatcher ----

struct Dispatcher {
  // Guards the fields below, which three threads use. It must not be held while the control
  // handler runs.
  std::mutex lock;
  bool running = false;
  std::wstring serviceName;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  // The last status reported. A dwCurrentState of 0 means the service has not reported anything
  // yet.
  SERVICE_STATUS status{};
  // Stays set until a handler can take the stop, so a request that comes too early is not lost.
  bool stopRequested = false;
  // Keep READY=1 and STOPPING=1 from being sent more than once per run.
  bool toldReady = false, toldStopping = false;
  // Either one ends the dispatcher loop: a reported SERVICE_STOPPED or the return of the service
  // main function.
  bool stopped = false, mainReturned = false;
  int wake = -1;  // eventfd: something for the dispatcher thread to look at
};

Dispatcher& dispatcher() {
  // Allocated once and never destroyed, so threads still running at process exit do not meet a
  // dead mutex.
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// The handle is just the dispatcher's address and is compared, not dereferenced, by
// SetServiceStatus.
SERVICE_STATUS_HANDLE statusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&dispatcher()); }

void wakeDispatcher(Dispatcher& d) {
  // Writes add to the eventfd counter, so a wake sent before the dispatcher reads is kept. Callers
  // hold d.lock, which keeps the descriptor from being closed meanwhile.
  uint64_t one = 1;
  if (d.wake >= 0) (void)!write(d.wake, &one, sizeof one);
}

// On the layer's signal thread: SIGTERM is systemd's stop.
void terminationRequested() {
  // Only records the request; the handler itself is called later on the dispatcher thread. Taking
  // the mutex is possible because this runs on an ordinary thread, not in signal context.
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> guard(d.lock);
  d.stopRequested = true;
  wakeDispatcher(d);
}

}  // namespace

// ---- the manager ----

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
  if (machineName && *machineName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);  // no remote manager
    return nullptr;
  }
  // A null database name means the active one.
  if (databaseName && std::wcscmp(databaseName, SERVICES_ACTIVE_DATABASEW) != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Changing services is for whoever may write the unit folder (root), as
  // it is for administrators.
  const DWORD changes = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG;
  // Write access is tested only when the caller asks for changing rights, so read-only users can
  // still open the manager. Other errors, such as a missing folder, do not refuse the handle here.
  if ((desiredAccess & (changes | GENERIC_ALL | GENERIC_WRITE)) &&
      access(unitFolder().c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Connect is granted to each manager handle, so OpenServiceW works whatever access was asked
  // for.
  return newHandle(SC_HANDLE__::Kind::manager, desiredAccess | SC_MANAGER_CONNECT);
}

// Checks everything first, then writes the unit, reloads systemd and, for automatic start, enables
// it. If a systemctl step fails, the file is removed again so that the name can be reused.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password) {
  if (!checked(manager, SC_HANDLE__::Kind::manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!binaryPathName) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::string name;
  if (!unitName(serviceName, name)) return nullptr;
  // Only an own-process service fits a unit; the interactive flag is accepted and ignored. Load
  // order groups and tags have no counterpart, so asking for them is an error.
  if ((serviceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS ||
      (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
       startType != SERVICE_DISABLED) ||
      errorControl > SERVICE_ERROR_CRITICAL || (loadOrderGroup && *loadOrderGroup) || tagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (serviceStartName && *serviceStartName && std::wcscmp(serviceStartName, L"LocalSystem") != 0 &&
      std::wcscmp(serviceStartName, L".\\LocalSystem") != 0) {
    SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);  // every service runs as root
    return nullptr;
  }
  std::vector<std::string> args = splitCommandLine(pb::toUtf8(binaryPathName));
  // After splitting, the program must be an absolute POSIX path. An empty command line is caught
  // here too, since its first element is empty.
  if (args[0].empty() || args[0][0] != '/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  std::string exec;
  // The program is quoted in any case, the other arguments only when needed.
  for (size_t i = 0; i < args.size(); ++i) exec += (i ? " " : "") + execArgument(args[i], i == 0);
  std::string units;
  if (!dependencyUnits(dependencies, units)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }

  std::string display = displayName && *displayName ? pb::toUtf8(displayName) : name;
  std::vector<std::string> lines{"[Unit]", "Description=" + unitText(display)};
  if (!units.empty()) {
    // After sets the order and Wants pulls the units in. Unlike Requires, Wants lets the service
    // start even when a dependency fails.
    lines.push_back("After=" + units);
    lines.push_back("Wants=" + units);
  }
  // Type=notify makes a start complete when the dispatcher side sends READY=1. WantedBy is what
  // "enable" uses to link the unit into the boot target.
  lines.insert(lines.end(), {"", "[Service]", "Type=notify", "ExecStart=" + exec, "", "[Install]",
                             "WantedBy=multi-user.target"});
  std::string path = unitPath(name);
  // The file must be new, so an existing service of that name is not overwritten.
  if (!writeUnit(path, lines, true)) return nullptr;
  std::string unit = name + ".service";
  // The reload comes first so that systemd knows the new unit before it is enabled.
  if (!systemctlOk({"daemon-reload"}) ||
      (startType == SERVICE_AUTO_START && !systemctlOk({"enable", "--", unit}))) {
    // Saved because the cleanup calls below may replace the last error.
    DWORD error = GetLastError();
    unlink(path.c_str());
    systemctl({"daemon-reload"});
    SetLastError(error);
    return nullptr;
  }
  return newHandle(SC_HANDLE__::Kind::service, desiredAccess, name);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
  if (!checked(manager, SC_HANDLE__::Kind::manager, SC_MANAGER_CONNECT)) return nullptr;
  std::string name;
  if (!unitName(serviceName, name)) return nullptr;
  struct stat info;
  // A service exists when its file is in the unit folder; units installed in other systemd folders
  // are not found.
  if (stat(unitPath(name).c_str(), &info) != 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? DWORD(ERROR_SERVICE_DOES_NOT_EXIST)
                                                     : pb::win32ErrorFromErrno(errno));
    return nullptr;
  }
  return newHandle(SC_HANDLE__::Kind::service, desiredAccess, name);
}

BOOL CloseServiceHandle(SC_HANDLE object) {
  std::lock_guard<std::mutex> guard(handleLock);
  // Erasing from the set first makes a second close fail with an error instead of deleting the
  // object twice.
  if (!openHandles.erase(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete object;
  return TRUE;
}

// The lock is a single flag, so a second request fails at once instead of waiting, even from the
// same caller.
SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
  if (!checked(manager, SC_HANDLE__::Kind::manager, SC_MANAGER_LOCK)) return nullptr;
  std::lock_guard<std::mutex> guard(handleLock);
  if (databaseLocked) {
    SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
    return nullptr;
  }
  databaseLocked = true;
  return &databaseLockToken;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  std::lock_guard<std::mutex> guard(handleLock);
  // Both tests are needed: the token's address stays the same, so an old token would otherwise
  // unlock twice.
  if (lock != &databaseLockToken || !databaseLocked) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  databaseLocked = false;
  return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) {
  if (!checked(service, SC_HANDLE__::Kind::service, SERVICE_START)) return FALSE;
  if (numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a unit takes no start arguments
    return FALSE;
  }
  UnitState unit;
  if (!queryUnit(service->name, unit)) return FALSE;
  // Pending states count as already running too; only a stopped unit may be started.
  if (unit.state != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // Returns when the service has reported that it runs, or failed.
  int rc = systemctl({"start", "--", service->name + ".service"});
  if (rc != 0) {
    // A negative result means systemctl gave no exit status; a positive one means it ran but the
    // start did not succeed.
    SetLastError(rc < 0 ? RPC_S_SERVER_UNAVAILABLE : ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
  }
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  // A value of 0 marks a control that is not supported. The handle is still checked first, so a
  // bad handle is reported before a bad control.
  DWORD rights = control == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                 : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                          : 0;
  if (!checked(service, SC_HANDLE__::Kind::service, rights)) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (rights == 0) {
    // Only stop goes through systemd; pause, continue and the rest do not.
    SetLastError(control == SERVICE_CONTROL_SHUTDOWN ? ERROR_INVALID_PARAMETER
                                                     : ERROR_INVALID_SERVICE_CONTROL);
    return FALSE;
  }
  UnitState unit;
  if (!queryUnit(service->name, unit)) return FALSE;
  // Filled in before the stopped test, so the caller gets the status even when the call fails with
  // ERROR_SERVICE_NOT_ACTIVE.
  fillStatus(unit, *status);
  if (unit.state == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  if (control == SERVICE_CONTROL_STOP) {
    // Asked for, not waited for, as a stop control is.
    if (!systemctlOk({"stop", "--no-block", "--", service->name + ".service"})) return FALSE;
    // Reads the state again after the request. If this query fails the earlier status stands,
    // since the stop itself was accepted.
    if (queryUnit(service->name, unit)) fillStatus(unit, *status);
    // The stop is only queued, so systemd may still say active. Reporting it as pending shows the
    // caller that the request was taken.
    if (status->dwCurrentState == SERVICE_RUNNING) {
      status->dwCurrentState = SERVICE_STOP_PENDING;
      status->dwControlsAccepted = 0;
    }
  }
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  if (!checked(service, SC_HANDLE__::Kind::service, DELETE)) return FALSE;
  std::string path = unitPath(service->name);
  std::string unit = service->name + ".service";
  struct stat info;
  // The handle may outlive the file, for example after a delete through another handle; a repeated
  // delete ends here.
  if (stat(path.c_str(), &info) != 0) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  // The result is ignored: a failed stop does not prevent the deletion.
  systemctl({"stop", "--no-block", "--", unit});
  // Disabling comes before the unlink because systemctl needs the unit file to find and remove its
  // links.
  if (!systemctlOk({"disable", "--", unit})) return FALSE;
  if (unlink(path.c_str()) != 0) {
    pb::setLastErrorFromErrno();
    return FALSE;
  }
  // The file is gone; systemd forgets the unit with the next reload.
  systemctl({"daemon-reload"});
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!checked(service, SC_HANDLE__::Kind::service, SERVICE_QUERY_STATUS)) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  UnitState unit;
  if (!queryUnit(service->name, unit)) return FALSE;
  fillStatus(unit, *status);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufSize, LPDWORD bytesNeeded) {
  if (!checked(service, SC_HANDLE__::Kind::service, SERVICE_QUERY_STATUS)) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!bytesNeeded) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size is already stored at this point, so a caller can pass a null buffer first to
  // learn how much to allocate.
  if (!buffer || bufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  UnitState unit;
  if (!queryUnit(service->name, unit)) return FALSE;
  SERVICE_STATUS status;
  fillStatus(unit, status);
  SERVICE_STATUS_PROCESS process{};
  // SERVICE_STATUS_PROCESS begins with the same seven DWORD fields as SERVICE_STATUS, so 28 bytes
  // are copied and the process id follows them.
  std::memcpy(&process, &status, sizeof status);
  process.dwProcessId = unit.pid;
  // Built locally and then copied as bytes, so the caller's buffer needs no particular alignment.
  std::memcpy(buffer, &process, sizeof process);
  return TRUE;
}

// Reads the unit file, changes the keys for one info level and writes it all back, then reloads
// systemd. The "leave as it is" cases return before the write, so they cause no reload.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  if (!checked(service, SC_HANDLE__::Kind::service, SERVICE_CHANGE_CONFIG)) return FALSE;
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!info) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  std::string path = unitPath(service->name);
  std::vector<std::string> lines;
  if (!readUnit(path, lines)) {
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
    LPCWSTR text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
    if (!text) return TRUE;  // null leaves it as it is
    // An empty text resets the description to the service name, the same default CreateServiceW
    // uses without a display name.
    std::string description = *text ? unitText(pb::toUtf8(text)) : service->name;
    setUnitKey(lines, "Unit", "Description", description.c_str());
  } else {
    auto actions = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    if (!actions->lpsaActions) return TRUE;  // the actions stay as they are
    const SC_ACTION* restart = nullptr;
    // systemd has one restart rule per unit, so the first restart action stands for the list;
    // other action types are passed over.
    for (DWORD i = 0; i < actions->cActions && !restart; ++i) {
      if (actions->lpsaActions[i].Type == SC_ACTION_RESTART) restart = &actions->lpsaActions[i];
    }
    // The delay is in milliseconds, and the unit suffix is needed because systemd reads a bare
    // number as seconds: 5000 becomes "5000ms".
    std::string delay = restart ? std::to_string(restart->Delay) + "ms" : "";
    // Without a restart action both keys are removed, which turns off a restart rule set by an
    // earlier call.
    setUnitKey(lines, "Service", "Restart", restart ? "on-failure" : nullptr);
    setUnitKey(lines, "Service", "RestartSec", restart ? delay.c_str() : nullptr);
    // A failure count that never resets repeats the last action for ever;
    // systemd's start limit would give up after a few restarts.
    bool forever = restart && actions->dwResetPeriod == INFINITE;
    // An interval of 0 switches the start limit off; removing the key brings back systemd's
    // default limit.
    setUnitKey(lines, "Unit", "StartLimitIntervalSec", forever ? "0" : nullptr);
  }
  if (!writeUnit(path, lines, false)) return FALSE;
  return systemctlOk({"daemon-reload"});
}

// ---- the dispatcher ----

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceStartTable) {
  // Only the first table entry is used, in line with the own-process services that CreateServiceW
  // accepts.
  if (!serviceStartTable || !serviceStartTable[0].lpServiceName ||
      !serviceStartTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only systemd hands a service its notification socket.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    // Created under the lock and before running is set, so no other thread sees a running
    // dispatcher without a wake descriptor.
    d.wake = eventfd(0, EFD_CLOEXEC);
    if (d.wake < 0) {
      pb::setLastErrorFromErrno();
      return FALSE;
    }
    d.running = true;
    d.serviceName = serviceStartTable[0].lpServiceName;
    d.handler = nullptr;
    d.context = nullptr;
    d.status = SERVICE_STATUS{};
    // The object is reused between runs, so flags left from an earlier run must be cleared or the
    // loop would end at once.
    d.stopRequested = d.toldReady = d.toldStopping = d.stopped = d.mainReturned = false;
  }
  // Installed after the state is reset; an earlier hook could have its stop request wiped out.
  pbSetTerminationSignalHook(terminationRequested);

  LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceStartTable[0].lpServiceProc;
  std::wstring name = d.serviceName;
  std::thread main;
  try {
    // The service main function gets its own thread because this one must stay free to deliver
    // controls. The name is copied into the closure, which gives argv writable storage for as long
    // as main runs.
    main = std::thread([&d, serviceMain, name]() mutable {
      LPWSTR argv[] = {name.data(), nullptr};
      serviceMain(1, argv);
      std::lock_guard<std::mutex> guard(d.lock);
      d.mainReturned = true;
      wakeDispatcher(d);
    });
  } catch (...) {
    // The hook is removed before the descriptor is closed, undoing the setup in reverse order.
    pbSetTerminationSignalHook(nullptr);
    std::lock_guard<std::mutex> guard(d.lock);
    close(d.wake);
    d.wake = -1;
    d.running = false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }

  // The control handler runs here, on the dispatcher's thread.
  for (;;) {
    uint64_t count;
    // Blocks until the counter is above 0 and then resets it. Several wakes may merge into one
    // pass, which is fine because the loop looks at the state, not at the count.
    if (read(d.wake, &count, sizeof count) < 0 && errno != EINTR && errno != EAGAIN) break;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.stopped || d.mainReturned) break;
      // A stop waits until the service has started, as the manager would.
      DWORD state = d.status.dwCurrentState;
      // All conditions must hold: a stop was asked for, a handler exists, the start is over and
      // the service accepts stops. Otherwise the request stays set, and the next registration or
      // status report wakes the loop to test again.
      if (d.stopRequested && d.handler && state != SERVICE_START_PENDING && state != 0 &&
          (d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        // Cleared before the call so that one request reaches the handler once.
        d.stopRequested = false;
        handler = d.handler;
        context = d.context;
      }
    }
    // Called without the lock, because a handler normally calls SetServiceStatus, which takes the
    // same non-recursive mutex and would deadlock.
    if (handler) handler(SERVICE_CONTROL_STOP, 0, nullptr, context);
  }
  // Reporting SERVICE_STOPPED ends the loop while the main function may still be running, so its
  // return is awaited before the state is torn down.
  main.join();
  pbSetTerminationSignalHook(nullptr);
  std::lock_guard<std::mutex> guard(d.lock);
  close(d.wake);
  d.wake = -1;
  d.running = false;
  // Without a handler, late SetServiceStatus calls fail with an invalid handle.
  d.handler = nullptr;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> guard(d.lock);
  if (!d.running) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The name must equal the first table entry exactly, including case.
  if (!serviceName || d.serviceName != serviceName) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  d.context = context;
  wakeDispatcher(d);  // a stop may be waiting for a handler
  return statusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> guard(d.lock);
  // Requires a running dispatcher and a registered handler, so RegisterServiceCtrlHandlerExW has
  // to come first.
  if (handle != statusHandle() || !d.running || !d.handler) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The valid states are consecutive, from SERVICE_STOPPED (1) to SERVICE_PAUSED (7).
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  d.status = *status;
  std::string message;
  switch (status->dwCurrentState) {
    case SERVICE_RUNNING:
      // The first running report completes the start systemd is waiting for; later ones only
      // update the status text.
      message = d.toldReady ? "STATUS=Running" : "READY=1\nSTATUS=Running";
      d.toldReady = true;
      break;
    case SERVICE_STOP_PENDING:
    case SERVICE_STOPPED:
      // Covers a service that reports STOPPED without STOP_PENDING: STOPPING=1 goes out with
      // whichever comes first.
      message = d.toldStopping ? "" : "STOPPING=1\n";
      message += status->dwCurrentState == SERVICE_STOPPED ? "STATUS=Stopped" : "STATUS=Stopping";
      d.toldStopping = true;
      break;
    case SERVICE_START_PENDING:
      message = "STATUS=Starting";
      break;
    default:
      // Pause and continue states are stored but not announced, so the message stays empty.
      break;
  }
  if (status->dwCurrentState == SERVICE_STOPPED) d.stopped = true;
  // Woken on every valid report, since reaching SERVICE_RUNNING may release a waiting stop. The
  // dispatcher needs d.lock to go on, so the notification below goes out before it can return.
  wakeDispatcher(d);
  // The argument 0 keeps NOTIFY_SOCKET in the environment for later reports. Only a negative
  // result is a failure, and the new state stays recorded even then.
  if (!message.empty() && sd_notify(0, message.c_str()) < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  return TRUE;
}
