// The print service's program: runs the service in the console, installs or
// removes it with the service manager, or runs under it ("-start").
#include <windows.h>
#include <winsock2.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "airprint/spooler/renderer_process.h"
#include "core/log.h"
#include "core/ustring.h"
#include "service/PressbridgeService.h"

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
bool IsServiceInstalled();
int InstallService(const wchar_t* programPath, const wchar_t* description);
int RemoveService();
int ConfigureService(SC_HANDLE manager, const wchar_t* description);

namespace {

const wchar_t serviceName[] = L"Pressbridge";
const wchar_t displayName[] = L"Pressbridge Service";
const wchar_t serviceDescription[] =
    L"Enables printer sharing with mobile devices without any unnecessary manual setup or administration.";
// A multi-string: the literal's own terminator ends the list.
const wchar_t serviceDependencies[] = L"Bonjour Service\0Spooler\0";
const DWORD restartDelay = 500;  // ms

// Codes of the service-control routines when a call failed with last error 0.
const int errorProgramPath = -6704;
const int errorConfigure = -6705;
const int errorStart = -6721;
const int errorDelete = -6726;
const int errorOpenService = -6727;
const int errorCreate = -6730;
const int errorQueryStatus = -6754;
const int errorOpenManager = -6755;

const DWORD controlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;

SERVICE_STATUS serviceStatus = {SERVICE_WIN32_OWN_PROCESS, 0, controlsAccepted, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE statusHandle = nullptr;
// The control handler and ServiceMain run on different threads.
std::mutex statusLock;

SERVICE_TABLE_ENTRYW dispatchTable[] = {{const_cast<LPWSTR>(serviceName), ServiceMain}, {nullptr, nullptr}};

int lastErrorOr(int fallback) {
  DWORD code = GetLastError();
  return code != 0 ? static_cast<int>(code) : fallback;
}

void reportStatus(DWORD state, DWORD waitHint) {
  std::lock_guard<std::mutex> guard(statusLock);
  serviceStatus.dwCurrentState = state;
  serviceStatus.dwCheckPoint = 0;
  serviceStatus.dwWaitHint = waitHint;
  if (statusHandle != nullptr) SetServiceStatus(statusHandle, &serviceStatus);
}

void reportCurrentStatus() {
  std::lock_guard<std::mutex> guard(statusLock);
  if (statusHandle != nullptr) SetServiceStatus(statusHandle, &serviceStatus);
}

// The program file's full path: what the service manager is to start, also
// when the program was found through PATH.
std::wstring programFile(const wchar_t* typed) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return typed ? typed : L"";
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  static const char* const function = "wmain";
  // Nothing to switch on for heap corruption: glibc's allocator already ends
  // the process when it finds its heap corrupt.
  pressbridge::log::registerEventSource(pressbridge::log::serviceEventSource);
  pressbridge::log::setLevel(pressbridge::log::info);

  WSADATA wsaData;
  int started = WSAStartup(MAKEWORD(2, 2), &wsaData);
  if (started != 0) PB_LOG(pressbridge::log::error, function, "WSAStartup failed: %d", started);

  if (argc <= 1) {
    PressbridgeService& service = PressbridgeService::shared();
    if (!service.initialize()) {
      PB_LOG(pressbridge::log::error, function, "initialization failed");
      return 0;
    }
    int result = service.RunConsole();
    if (result != 0) PB_LOG(pressbridge::log::error, function, "run failed (%d)", result);
    return 0;
  }

  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i] ? argv[i] : L"";
    if (argument == L"-install") {
      wchar_t description[512];
      std::wcsncpy(description, serviceDescription, 511);
      description[511] = L'\0';
      int result = InstallService(programFile(argv[0]).c_str(), description);
      if (result != 0) {
        PB_LOG(pressbridge::log::error, function, "install service failed (%d)\n", result);
        return 0;
      }
    } else if (argument == L"-remove") {
      int result = RemoveService();
      if (result != 0) {
        PB_LOG(pressbridge::log::error, function, "remove service failed (%d)\n", result);
        return 0;
      }
    } else if (argument == L"-start") {
      // Returns only when the service has stopped.
      if (!StartServiceCtrlDispatcherW(dispatchTable)) {
        int code = lastErrorOr(-1);
        PB_LOG(pressbridge::log::error, function, "start service dispatcher failed (%d)\n", code);
        return 0;
      }
    } else {
      return 0;
    }
  }
  return 0;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  {
    std::lock_guard<std::mutex> guard(statusLock);
    serviceStatus = {SERVICE_WIN32_OWN_PROCESS, 0, controlsAccepted, 0, 0, 0, 0};
  }
  const wchar_t* name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : serviceName;
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name, ServiceControlHandler, nullptr);
  if (handle == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(statusLock);
    statusHandle = handle;
  }
  reportStatus(SERVICE_START_PENDING, 5000);

  PressbridgeService& service = PressbridgeService::shared();
  if (service.initialize()) {
    reportStatus(SERVICE_RUNNING, 0);
    int result = service.Run();
    if (result != 0) {
      std::lock_guard<std::mutex> guard(statusLock);
      serviceStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      serviceStatus.dwServiceSpecificExitCode = static_cast<DWORD>(result);
    }
  } else {
    PB_LOG(pressbridge::log::error, "ServiceMain", "initialization failed");
  }
  reportStatus(SERVICE_STOPPED, 0);
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  static const char* const function = "ServiceControlHandler";
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      PB_LOG(pressbridge::log::info, function, "SERVICE_CONTROL_STOP|SERVICE_CONTROL_SHUTDOWN");
      reportStatus(SERVICE_STOP_PENDING, 0);
      // Not through the start-up accessor: this is not the main thread.
      HANDLE stop = PressbridgeService::object.stopEvent;
      if (stop != nullptr && stop != INVALID_HANDLE_VALUE) SetEvent(stop);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      PB_LOG(pressbridge::log::info, function, "SERVICE_CONTROL_SESSIONCHANGE");
      reportCurrentStatus();
      return NO_ERROR;
    default:
      PB_LOG(pressbridge::log::info, function, "ServiceControlHandler: event (0x%08X)", static_cast<unsigned>(control));
      reportCurrentStatus();
      return NO_ERROR;
  }
}

bool IsServiceInstalled() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_QUERY_STATUS);
  bool installed = service != nullptr;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return installed;
}

int InstallService(const wchar_t* programPath, const wchar_t* description) {
  if (IsServiceInstalled()) {
    RemoveService();
    Sleep(1000);
  }

  // The service manager starts the program from any folder.
  if (programPath == nullptr || programPath[0] != L'/') {
    SetLastError(ERROR_BAD_PATHNAME);
    return lastErrorOr(errorProgramPath);
  }
  // Quoted, so that a path with spaces stays one word.
  std::wstring commandLine = L"\"" + std::wstring(programPath) + L"\" -start";

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return lastErrorOr(errorOpenManager);

  SC_HANDLE service = CreateServiceW(manager, serviceName, displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                     serviceDependencies, nullptr, nullptr);
  if (service == nullptr) {
    int result = lastErrorOr(errorCreate);
    CloseServiceHandle(manager);
    return result;
  }

  // Printers with an access list check passwords through it.
  if (!pbInstallPamService())
    PB_LOG(pressbridge::log::error, "InstallService", "unable to install the PAM service file");

  // Documents are drawn under an account of their own.
  if (!pressbridge::renderer::ensureAccount())
    PB_LOG(pressbridge::log::error, "InstallService", "unable to make the renderer's account '%s'",
           pressbridge::renderer::accountName);

  if (description != nullptr) ConfigureService(manager, description);

  int result = 0;
  if (!StartServiceW(service, 0, nullptr)) {
    result = lastErrorOr(errorStart);
  } else {
    PB_LOG(pressbridge::log::info, "InstallService", "installed service\n");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

int RemoveService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return lastErrorOr(errorOpenManager);

  SC_HANDLE service = OpenServiceW(manager, serviceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    int result = lastErrorOr(errorOpenService);
    CloseServiceHandle(manager);
    return result;
  }

  int result = 0;
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service, &status)) {
    result = lastErrorOr(errorQueryStatus);
  } else {
    if (status.dwCurrentState != SERVICE_STOPPED) ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (!DeleteService(service)) {
      result = lastErrorOr(errorDelete);
    } else {
      PB_LOG(pressbridge::log::info, "RemoveService", "Removed service\n");
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

int ConfigureService(SC_HANDLE manager, const wchar_t* description) {
  SC_HANDLE ownManager = nullptr;
  if (manager == nullptr) {
    ownManager = manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return lastErrorOr(errorOpenManager);
  }

  int result = 0;
  SC_LOCK lock = LockServiceDatabase(manager);
  if (lock == nullptr) {
    result = lastErrorOr(errorStart);
  } else {
    SC_HANDLE service = OpenServiceW(manager, serviceName, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (service == nullptr) {
      result = lastErrorOr(errorOpenService);
    } else {
      SERVICE_DESCRIPTIONW text = {const_cast<LPWSTR>(description)};
      SC_ACTION restart = {SC_ACTION_RESTART, restartDelay};
      // The failure count is never reset; no reboot message, no command.
      SERVICE_FAILURE_ACTIONSW actions = {INFINITE, nullptr, nullptr, 1, &restart};
      if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text) ||
          !ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
        result = lastErrorOr(errorConfigure);
      CloseServiceHandle(service);
    }
    UnlockServiceDatabase(lock);
  }
  if (ownManager != nullptr) CloseServiceHandle(ownManager);
  return result;
}

// The process entry on Linux: the arguments as wide text.
int main(int argc, char** argv) {
  // Log lines format wide names with %S, which the C library converts only
  // under a UTF-8 character type; the default "C" locale fails on non-ASCII.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::vector<std::wstring> arguments;
  arguments.reserve(argc);
  for (int i = 0; i < argc; ++i) arguments.push_back(pressbridge::fromUTF8(argv[i]));
  std::vector<wchar_t*> wideArgv;
  for (auto& argument : arguments) wideArgv.push_back(argument.data());
  wideArgv.push_back(nullptr);
  int result = wmain(argc, wideArgv.data());
  // Worker threads (printer set-up, printing, the spooler connection) may
  // still run and use the program's static objects: end without destroying
  // them under those threads.
  std::fflush(nullptr);
  std::_Exit(result);
}
