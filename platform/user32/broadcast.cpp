// BroadcastSystemMessageW between this user's processes: each process with
// windows listens on a datagram socket of its own in the user's runtime
// folder; a message travels as its registered name and an atom's text.
#include <windows.h>

#include <QSocketNotifier>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "kernel32/runtime_folder.h"
#include "kernel32/text.h"
#include "user32/window.h"

namespace {

// A socket's file name is this prefix, the process id and ".sock", so process 4242 listens on
// pressbridge-bsm-4242.sock; senders pick out their peers by the prefix alone.
const char* const prefix = "pressbridge-bsm-";
int listener = -1;
std::string ownPath;

// Refuses a path that leaves no room for the closing zero: with Linux's 108-byte sun_path, 107
// characters fit and 108 do not. The cleared struct supplies that zero, since copy writes none.
bool fillAddress(sockaddr_un& address, const std::string& path) {
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  return true;
}

void receive() {
  char buffer[2048];
  for (;;) {
    // The sender's two texts hold at most 255 characters of up to four UTF-8 bytes each, so 1020 +
    // 1 + 1020 = 2041 bytes fit in the 2047 offered here.
    ssize_t n = recv(listener, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n <= 0) return;
    buffer[n] = 0;
    // name '\0' atom text; anything else is dropped.
    std::string name(buffer, strnlen(buffer, static_cast<size_t>(n)));
    // Without a zero byte the name fills all n bytes and name.size() + 1 exceeds n: the three
    // bytes "abc" are dropped, while "abc" with its zero passes with an empty text.
    if (name.empty() || name.size() + 1 > static_cast<size_t>(n)) continue;
    std::string text(buffer + name.size() + 1, static_cast<size_t>(n) - name.size() - 1);
    std::wstring wide = pb::fromUtf8(name);
    UINT message = RegisterWindowMessageW(wide.c_str());
    if (message == 0) continue;
    for (HWND window : pb::user::topLevelWindows()) {
      ATOM atom = 0;
      if (!text.empty()) atom = GlobalAddAtomW(pb::fromUtf8(text).c_str());
      PostMessageW(window, message, atom, 0);
    }
  }
}

}  // namespace

namespace pb::user {

void listenForBroadcasts() {
  if (listener >= 0) return;
  std::string folder = pb::userRuntimeFolder();
  if (folder.empty()) return;
  ownPath = folder + "/" + prefix + std::to_string(getpid()) + ".sock";
  sockaddr_un address;
  if (!fillAddress(address, ownPath)) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // A file left behind by an earlier process with the same id would make bind fail.
  unlink(ownPath.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  listener = fd;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] { receive(); });
  atexit([] { unlink(ownPath.c_str()); });
}

}  // namespace pb::user

// Message ids depend on the order of registration in each process, so the name is sent and
// receive() registers it again to get the local id.
long BroadcastSystemMessageW(DWORD flags, LPDWORD, UINT message, WPARAM wParam, LPARAM) {
  wchar_t name[256];
  if (GetRegisteredMessageNameW(message, name, 256) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::string payload = pb::toUtf8(name);
  payload += '\0';
  if (wParam != 0) {
    wchar_t text[256];
    if (GlobalGetAtomNameW(static_cast<ATOM>(wParam), text, 256) > 0) payload += pb::toUtf8(text);
  }
  std::string folder = pb::userRuntimeFolder();
  if (folder.empty()) return -1;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    closedir(dir);
    return -1;
  }
  const std::string own = std::string(prefix) + std::to_string(getpid()) + ".sock";
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file.rfind(prefix, 0) != 0) continue;
    if ((flags & BSF_IGNORECURRENTTASK) && file == own) continue;
    sockaddr_un address;
    if (!fillAddress(address, folder + "/" + file)) continue;
    // MSG_DONTWAIT gives up on a peer whose queue is full instead of holding up the caller.
    if (sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
               sizeof address) < 0 &&
        errno == ECONNREFUSED)
      unlink(address.sun_path);  // its process is gone
  }
  ::close(fd);
  closedir(dir);
  return 1;
}
