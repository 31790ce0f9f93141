// The service control manager over systemd and the dispatcher. No service
// manager can run here, so systemctl is a recording stand-in and the
// notification socket is one the test reads.
#include <windows.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/advapi32/run_command.h"

namespace {

// Exercises the Win32 service calls against a temporary unit folder and a script that logs its
// arguments, both passed in through environment variables. The fixture tests set what the script
// will answer, make an API call, then compare the logged commands, the unit file and the last
// error. Reading the log also empties it, so each comparison covers just the calls since the
// previous one. The dispatcher tests instead run a small service inside this process, with real
// SIGTERM signals and a real datagram socket. They share global counters and flags, which have to
// be set before the dispatcher starts.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Records its arguments in "calls"; answers "show" from the files "state"
// and "pid"; fails a command whose "fail-<command>" file exists.
const char* const fakeSystemctl =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$*\" >> \"$dir/calls\"\n"
    "[ -f \"$dir/fail-$1\" ] && exit 1\n"
    "if [ \"$1\" = show ]; then\n"
    "  echo \"ActiveState=$(cat \"$dir/state\")\"\n"
    "  echo \"MainPID=$(cat \"$dir/pid\" 2>/dev/null || echo 0)\"\n"
    "fi\n"
    "exit 0\n";

// A double-null list: the written \0 ends "Spooler" and the literal's own terminator ends the
// list. The unit is expected to name avahi-daemon.service and cups.service for these two, in this
// order.
const wchar_t* const dependencies = L"Bonjour Service\0Spooler\0";

// Gives every test a fresh folder holding the script, its answer files and an empty unit folder.
// The environment variables must be set before the first service call of a test.
class ServiceManager : public ::testing::Test {
 protected:
  std::string dir, units;

  void SetUp() override {
    char folder[] = "/tmp/pb-scm-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array. A failed
    // assertion here keeps the test body from running.
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    units = dir + "/units";
    mkdir(units.c_str(), 0755);
    // The script looks for its files next to itself, so it must lie in the same folder as "state",
    // "pid" and "calls".
    writeFile(dir + "/systemctl", fakeSystemctl);
    chmod((dir + "/systemctl").c_str(), 0755);
    setState("inactive");
    setenv("PB_SYSTEMD_UNIT_DIR", units.c_str(), 1);
    setenv("PB_SYSTEMCTL", (dir + "/systemctl").c_str(), 1);
  }
  void TearDown() override {
    runCommand({"rm", "-rf", dir});
    unsetenv("PB_SYSTEMD_UNIT_DIR");
    unsetenv("PB_SYSTEMCTL");
  }

  // The script reads the file anew on every "show", so a change counts from the next query on. The
  // shell drops the newline.
  void setState(const std::string& state) { writeFile(dir + "/state", state + "\n"); }
  // The systemctl calls since the last look.
  std::string calls() {
    std::string text = readFile(dir + "/calls");
    // The script appends, so the log would otherwise grow over the whole test. With no call since
    // then the file is missing and reads as an empty string.
    unlink((dir + "/calls").c_str());
    return text;
  }
  std::string unit() { return readFile(units + "/Pressbridge.service"); }

  // Creates the one service these tests use. The access rights of the manager handle and the
  // command line decide the outcome; null means refused, with the reason in GetLastError.
  SC_HANDLE create(SC_HANDLE manager, const std::wstring& commandLine,
                   const wchar_t* deps = dependencies) {
    return CreateServiceW(manager, L"Pressbridge", L"Pressbridge Service", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                          commandLine.c_str(), nullptr, nullptr, deps, nullptr, nullptr);
  }
};

// Widens byte by byte, which is right for ASCII only; the paths passed here are ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// Follows an installation from creation to start and checks the systemctl calls after each stage,
// then the finished unit as a whole.
TEST_F(ServiceManager, InstallWritesEnablesConfiguresAndStartsTheUnit) {
  // The space in the folder name makes the quotes around the program necessary, both in the
  // command line and in ExecStart.
  std::string program = dir + "/pb bin/PressbridgeService";
  mkdir((dir + "/pb bin").c_str(), 0755);
  writeFile(program, "#!/bin/sh\n");
  // systemd-analyze verify, used at the end, also checks that ExecStart names an executable file.
  chmod(program.c_str(), 0755);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = create(manager, L"\"" + wide(program) + L"\" -start");
  ASSERT_NE(service, nullptr) << GetLastError();
  EXPECT_EQ(calls(), "daemon-reload\nenable -- Pressbridge.service\n");

  // What configuring the service does after creating it.
  SC_LOCK lock = LockServiceDatabase(manager);
  ASSERT_NE(lock, nullptr);
  // A restart action needs SERVICE_START on the handle in addition to SERVICE_CHANGE_CONFIG.
  SC_HANDLE config = OpenServiceW(manager, L"Pressbridge", SERVICE_CHANGE_CONFIG | SERVICE_START);
  ASSERT_NE(config, nullptr);
  // A percent sign starts a specifier in a unit file, so "100%" has to come out as "100%%".
  wchar_t text[] = L"Enables printer sharing with 100% less setup.";
  SERVICE_DESCRIPTIONW description{text};
  EXPECT_TRUE(ChangeServiceConfig2W(config, SERVICE_CONFIG_DESCRIPTION, &description));
  // The delay is in milliseconds and appears as RestartSec=500ms. The INFINITE reset period below
  // goes with StartLimitIntervalSec=0, which turns off systemd's limit on repeated starts.
  SC_ACTION restart{SC_ACTION_RESTART, 500};
  SERVICE_FAILURE_ACTIONSW failure{INFINITE, nullptr, nullptr, 1, &restart};
  EXPECT_TRUE(ChangeServiceConfig2W(config, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  EXPECT_TRUE(CloseServiceHandle(config));
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  // One reload for each of the two changes. Locking, opening, closing and unlocking add no
  // systemctl call.
  EXPECT_EQ(calls(), "daemon-reload\ndaemon-reload\n");

  EXPECT_TRUE(StartServiceW(service, 0, nullptr));
  // The state is asked for first, and the start goes out because the script answers "inactive".
  EXPECT_EQ(calls(),
            "show --property=ActiveState --property=MainPID -- Pressbridge.service\n"
            "start -- Pressbridge.service\n");
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));

  // Comparing the full text also catches an extra line or a changed order, and shows that the
  // later changes kept the dependencies and ExecStart from the creation.
  EXPECT_EQ(unit(),
            "[Unit]\n"
            "Description=Enables printer sharing with 100%% less setup.\n"
            "After=avahi-daemon.service cups.service\n"
            "Wants=avahi-daemon.service cups.service\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"" + program + "\" -start\n"
            "Restart=on-failure\n"
            "RestartSec=500ms\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  std::string report;
  // Where systemd-analyze cannot be run, the check below is left out and the test still passes.
  int rc = runCommand({"systemd-analyze", "--version"});
  if (rc == 0) {
    rc = runCommand({"systemd-analyze", "verify", units + "/Pressbridge.service"}, "", &report);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_EQ(report.find("Pressbridge.service:"), std::string::npos) << report;  // no parse warnings
  }
}

// Windows quoting is taken apart and written again in systemd's syntax. The program is always
// quoted, an argument only when it needs it: a\"b is the argument a"b and becomes "a\"b", while
// -start stays bare. Percent and dollar signs are doubled, so that systemd does not expand them.
TEST_F(ServiceManager, CommandLineBecomesExecStart) {
  const struct {
    std::wstring commandLine;
    std::string execStart;  // empty: refused
  } cases[] = {
      {L"\"/opt/pb/PressbridgeService\" -start", "\"/opt/pb/PressbridgeService\" -start"},
      {L"/opt/pb/PressbridgeService -start", "\"/opt/pb/PressbridgeService\" -start"},
      {L"\"/opt/a b/P\" -start \"two words\"", "\"/opt/a b/P\" -start \"two words\""},
      {L"\"/opt/100%/$HOME/P\" -start", "\"/opt/100%%/$$HOME/P\" -start"},
      {L"\"/opt/P\" a\\\"b", "\"/opt/P\" \"a\\\"b\""},
      {L"\"relative/P\" -start", ""},
  };
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  for (const auto& c : cases) {
    SC_HANDLE service = create(manager, c.commandLine);
    if (c.execStart.empty()) {
      EXPECT_EQ(service, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME));
      // A refused command line created nothing, so there is no service to delete.
      continue;
    }
    ASSERT_NE(service, nullptr);
    // The line breaks on both sides make this match the whole line, not just the beginning of a
    // longer one.
    EXPECT_NE(unit().find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << unit();
    // The cases share one service name; without the deletion the next create would fail with
    // ERROR_SERVICE_EXISTS.
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

// Each failure has its own error code. The first service is deleted before the later cases, or
// they would all report that it exists.
TEST_F(ServiceManager, CreateFailures) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = create(manager, L"/opt/P -start");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(create(manager, L"/opt/P -start"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
  DeleteService(service);
  CloseServiceHandle(service);

  // A dependency that cannot be turned into a unit name is refused instead of being dropped.
  EXPECT_EQ(create(manager, L"/opt/P -start", L"Not A Unit\0"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The service manager refusing the reload leaves no unit behind.
  writeFile(dir + "/fail-daemon-reload", "");
  calls();
  EXPECT_EQ(create(manager, L"/opt/P -start"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  struct stat info;
  EXPECT_NE(stat((units + "/Pressbridge.service").c_str(), &info), 0);
  CloseServiceHandle(manager);

  SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // The reload is still set to fail here, so ERROR_ACCESS_DENIED also shows that the rights are
  // checked before systemctl is called.
  EXPECT_EQ(create(connectOnly, L"/opt/P -start"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(connectOnly);
}

// Six systemd states map to four Windows ones. Stop and shutdown are accepted only while the
// service counts as running, which includes "reloading".
TEST_F(ServiceManager, StatusFollowsTheUnitsActiveState) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = create(manager, L"/opt/P -start");
  ASSERT_NE(service, nullptr);
  const struct {
    const char* active;
    DWORD state;
    DWORD accepted;
  } cases[] = {
      {"active", SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
      {"reloading", SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
      {"activating", SERVICE_START_PENDING, 0},
      {"deactivating", SERVICE_STOP_PENDING, 0},
      {"inactive", SERVICE_STOPPED, 0},
      {"failed", SERVICE_STOPPED, 0},
  };
  for (const auto& c : cases) {
    setState(c.active);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status)) << c.active;
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(status.dwCurrentState, c.state) << c.active;
    EXPECT_EQ(status.dwControlsAccepted, c.accepted) << c.active;
  }

  setState("active");
  writeFile(dir + "/pid", "4242\n");
  SERVICE_STATUS_PROCESS process{};
  DWORD needed = 0;
  // A buffer one byte too small is refused, but the needed size is still returned, so a caller can
  // ask again with enough room.
  EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                    sizeof process - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, sizeof process);
  ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                   sizeof process, &needed));
  EXPECT_EQ(process.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(process.dwProcessId, 4242u);

  // The script still exits with 0 here; it is the unknown state text that makes the query fail.
  setState("no manager here");
  SERVICE_STATUS status{};
  EXPECT_FALSE(QueryServiceStatus(service, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ServiceManager, RemoveStopsWithoutWaitingDisablesAndDeletes) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // Closing the handle does not remove the service, which is opened again by name below.
  CloseServiceHandle(create(manager, L"/opt/P -start"));
  calls();

  // Rights are those the handle was opened with.
  SC_HANDLE queryOnly = OpenServiceW(manager, L"Pressbridge", SERVICE_QUERY_STATUS);
  ASSERT_NE(queryOnly, nullptr);
  // The log is next read after the real deletion and holds nothing from this attempt, so a refused
  // delete makes no systemctl call.
  EXPECT_FALSE(DeleteService(queryOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(queryOnly);

  SC_HANDLE service = OpenServiceW(manager, L"Pressbridge", DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr);
  setState("active");
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  // The script keeps answering "active", so the pending state follows from the accepted stop and
  // not from a second query.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_TRUE(DeleteService(service));
  // The first two lines come from ControlService and the other four from DeleteService. It stops
  // the service again because the state still reads "active". With --no-block systemctl only
  // queues the stop and returns.
  EXPECT_EQ(calls(),
            "show --property=ActiveState --property=MainPID -- Pressbridge.service\n"
            "stop --no-block -- Pressbridge.service\n"
            "show --property=ActiveState --property=MainPID -- Pressbridge.service\n"
            "stop --no-block -- Pressbridge.service\n"
            "disable -- Pressbridge.service\n"
            "daemon-reload\n");
  struct stat info;
  EXPECT_NE(stat((units + "/Pressbridge.service").c_str(), &info), 0);
  // The open handle outlives the service: deleting again through it says "marked for delete",
  // while opening by name says that the service does not exist.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(service);

  EXPECT_EQ(OpenServiceW(manager, L"Pressbridge", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  CloseServiceHandle(manager);
}

TEST_F(ServiceManager, StopOfAStoppedServiceAndOtherControls) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = create(manager, L"/opt/P -start");
  SERVICE_STATUS status{};
  // The call fails but fills in the status all the same, so the caller learns that the service is
  // already stopped.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  setState("active");
  // The service is active now, so the refusal is about the control code and not the state.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  EXPECT_EQ(LockServiceDatabase(manager) != nullptr, true);
  // The lock has one holder at a time; a second request fails at once instead of waiting.
  EXPECT_EQ(LockServiceDatabase(manager), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // A closed handle is recognised and reported as invalid.
  EXPECT_FALSE(CloseServiceHandle(manager));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceManager, ChangingServicesNeedsAWritableUnitFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // This style runs the test again from its start in a new process, so the child has its own
  // folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 when full access is denied but connecting works, 1 when either differs,
  // and 2 when it could not change user.
  EXPECT_EXIT(
      {
        // The saved id stays root, so that this child can remove the folder
        // its own SetUp made: TearDown does not run here.
        if (setresuid(65534, 65534, 0) != 0) _exit(2);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        bool denied = manager == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
        bool readable = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT) != nullptr;
        if (setresuid(0, 0, 0) == 0) runCommand({"rm", "-rf", dir});
        _exit(denied && readable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- the dispatcher ----

namespace {

// These are atomic because the service waits on one thread while its control handler runs on the
// dispatcher's.
std::atomic<int> controls{0};
std::atomic<bool> stopSignalled{false};
std::atomic<pthread_t> controlThread;
std::wstring seenServiceName;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// Set before the dispatcher starts; makes serviceMain send SIGTERM to its own process before it
// reports running.
bool signalWhileStarting = false;
bool controlBeforeRunning = false;

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  if (code == SERVICE_CONTROL_STOP) {
    controlThread = pthread_self();
    ++controls;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 0, 0};
    SetServiceStatus(statusHandle, &status);
    // Set last: serviceMain reports STOPPED once it sees this, and a STOP_PENDING sent after that
    // would undo the final state.
    stopSignalled = true;
  }
  return NO_ERROR;
}

// Reports stop as accepted in every state, even START_PENDING, so holding back an early stop is
// left to the dispatcher.
void report(DWORD state) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
  SetServiceStatus(statusHandle, &status);
}

// Goes through a service's life: register the handler, report starting, report running, wait for
// the stop, report stopped. The handler comes first because its handle is needed for every report.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  seenServiceName = argc ? argv[0] : L"";
  statusHandle = RegisterServiceCtrlHandlerExW(argv[0], control, nullptr);
  if (!statusHandle) return;
  report(SERVICE_START_PENDING);
  if (signalWhileStarting) {
    kill(getpid(), SIGTERM);
    // Leaves the dispatcher time to deliver the signal too early; the count is read before RUNNING
    // is reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    controlBeforeRunning = controls > 0;
  }
  report(SERVICE_RUNNING);
  // Gives up after 500 rounds of 10 ms, about 5 s, so a lost stop shows as a wrong count and not
  // as a hang.
  for (int i = 0; i < 500 && !stopSignalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  report(SERVICE_STOPPED);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/pb-notify-XXXXXX";
    dir = mkdtemp(folder);
    path = dir + "/notify";
    // Datagrams keep their boundaries, so one recv returns one notification.
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Set after the bind, so whoever reads the variable finds a socket already there.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd);
    // Closing a Unix socket leaves its file behind, and rmdir needs an empty folder.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // The next message; empty after 5 s without one.
  std::string next() {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, n) : std::string();
  }
  // Messages until one contains `what` (at most 10).
  std::string until(const std::string& what) {
    std::string all;
    for (int i = 0; i < 10; ++i) {
      std::string m = next();
      all += m + "|";
      // Silence ends the loop after one timeout. The text gathered so far is returned for the
      // failure message.
      if (m.empty() || m.find(what) != std::string::npos) break;
    }
    return all;
  }

 private:
  std::string dir, path;
  int fd;
};

SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"Pressbridge"), serviceMain}, {nullptr, nullptr}};

}  // namespace

TEST(ServiceDispatcher, WithoutTheServiceManagerFailsWith1063) {
  unsetenv("NOTIFY_SOCKET");
  // Clears the old error, so that the code checked below is from this call.
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"Pressbridge", control, nullptr), nullptr);
}

// A second thread plays systemd, since the dispatcher blocks this one until the service has
// stopped. SIGTERM is sent only after READY=1, when the dispatcher is sure to be handling it.
TEST(ServiceDispatcher, ReportsReadyAndStoppingAndTakesSigtermAsStop) {
  NotifySocket notify;
  controls = 0;
  stopSignalled = false;
  signalWhileStarting = false;
  std::thread systemd([&] {
    std::string seen = notify.until("READY=1");
    EXPECT_NE(seen.find("READY=1"), std::string::npos) << seen;
    kill(getpid(), SIGTERM);
    seen = notify.until("STOPPING=1");
    EXPECT_NE(seen.find("STOPPING=1"), std::string::npos) << seen;
  });
  EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
  // The thread uses the socket and local variables by reference, so it must end before they go.
  systemd.join();
  EXPECT_EQ(seenServiceName, L"Pressbridge");
  EXPECT_EQ(controls, 1);
  // The control handler runs on the dispatcher's thread.
  EXPECT_TRUE(pthread_equal(controlThread.load(), pthread_self()));
}

TEST(ServiceDispatcher, StopDuringStartWaitsUntilTheServiceRuns) {
  NotifySocket notify;
  controls = 0;
  stopSignalled = false;
  signalWhileStarting = true;
  EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
  signalWhileStarting = false;
  EXPECT_FALSE(controlBeforeRunning);
  // Exactly one control shows that the early stop was delayed and not lost.
  EXPECT_EQ(controls, 1);
}
