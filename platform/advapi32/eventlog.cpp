// The event log: each event goes to the journal where it runs, with the
// source's name whole (the journal's syslog parser would cut it at its
// blank); elsewhere it is one datagram to the local syslog socket, sent
// without waiting, so a missing or stuck syslog daemon costs nothing.
#include <windows.h>
#include <eventlog.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kernel32/text.h"

namespace {

struct EventSource {
  std::string name;
};

std::mutex sourcesLock;
std::unordered_set<EventSource*> sources;

constexpr int kFacilityUser = 1 << 3;
constexpr int kErr = 3, kWarning = 4, kInfo = 6;
constexpr size_t kMaxText = 8192;

int severity(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE) return kErr;
  if (type == EVENTLOG_WARNING_TYPE) return kWarning;
  return kInfo;
}

// One socket for the process, never connected: every send names the path,
// so a daemon that starts or restarts later is reached.
int syslogSocket() {
  static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd;
}

// A syslog socket named in the environment (a sandbox's) takes the events
// instead of the journal.
const char* namedSyslogSocket() {
  const char* path = std::getenv("PB_SYSLOG_SOCKET");
  return path && *path ? path : nullptr;
}

// False when no journal takes the event.
bool sendToJournal(const std::string& name, WORD type, const std::string& text) {
  return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", severity(type), "SYSLOG_FACILITY=%d",
                         kFacilityUser >> 3, "SYSLOG_IDENTIFIER=%s", name.c_str(), nullptr) >= 0;
}

void sendToSyslog(const std::string& name, WORD type, const std::string& text) {
  int fd = syslogSocket();
  if (fd < 0) return;
  const char* path = namedSyslogSocket();
  if (!path) path = "/dev/log";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path);

  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char head[64];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", kFacilityUser | severity(type),
                months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string message = head + name + "[" + std::to_string(getpid()) + "]: " + text;
  // Dropped when nobody listens or the daemon's queue is full.
  sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

bool lookUp(HANDLE eventLog, std::string& name) {
  std::lock_guard<std::mutex> guard(sourcesLock);
  EventSource* source = static_cast<EventSource*>(eventLog);
  if (!eventLog || !sources.count(source)) return false;
  name = source->name;
  return true;
}

HANDLE registerSource(bool remote, std::string name) {
  if (remote) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  EventSource* source = new EventSource{std::move(name)};
  std::lock_guard<std::mutex> guard(sourcesLock);
  sources.insert(source);
  return source;
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR sourceName) {
  if (!sourceName || !*sourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return registerSource(server && *server, pb::toUtf8(sourceName));
}

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR sourceName) {
  if (!sourceName || !*sourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return registerSource(server && *server, sourceName);
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  EventSource* source = static_cast<EventSource*>(eventLog);
  {
    std::lock_guard<std::mutex> guard(sourcesLock);
    if (!eventLog || sources.erase(source) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete source;
  return TRUE;
}

// The strings of an event, one a line, as the event viewer lists them for an
// event whose message it cannot format.
template <typename Char, typename Convert>
BOOL report(HANDLE eventLog, WORD type, WORD numStrings, const Char* const* strings, Convert convert) {
  std::string name;
  if (!lookUp(eventLog, name)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (numStrings > 0 && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  for (WORD i = 0; i < numStrings; ++i) {
    if (i) text += '\n';
    if (strings[i]) text += convert(strings[i]);
  }
  text.resize(std::min(text.size(), kMaxText));
  if (namedSyslogSocket() || !sendToJournal(name, type, text)) sendToSyslog(name, type, text);
  return TRUE;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData) {
  return report(eventLog, type, numStrings, strings, [](const char* s) { return std::string(s); });
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
  return report(eventLog, type, numStrings, strings, [](const wchar_t* s) { return pb::toUtf8(s); });
}
