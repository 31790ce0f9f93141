// What the desktop tests share: a sandbox for the program's per-user state,
// an event-loop wait, and a test peer on the service port that speaks
// netstring-framed JSON without blocking the window's thread.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "client/CPressbridgeApp.h"

namespace desktoptest {

// Where the pictures of the windows go: one folder per screen scale.
inline std::filesystem::path screenshotFolder() {
  const char* build = std::getenv("PB_BINARY_DIR");
  const char* scale = std::getenv("QT_SCALE_FACTOR");
  return std::filesystem::path(build ? build : ".") / "artefacts" / "desktop" /
         (std::string("scale") + (scale && *scale ? scale : "1"));
}

// How many colours a part of a widget shows (logical coordinates): the
// theme's and our SVG pictures are smooth, pixel art drawn in code had four
// or five.
inline int coloursIn(QWidget* widget, const QRect& area) {
  if (!widget) return 0;
  const QImage shown = widget->grab().toImage();
  const qreal s = shown.devicePixelRatio();
  const QRect pixels(qRound(area.x() * s), qRound(area.y() * s), qRound(area.width() * s), qRound(area.height() * s));
  std::set<QRgb> seen;
  for (int y = std::max(0, pixels.top()); y <= std::min(shown.height() - 1, pixels.bottom()); ++y)
    for (int x = std::max(0, pixels.left()); x <= std::min(shown.width() - 1, pixels.right()); ++x)
      seen.insert(shown.pixel(x, y));
  return static_cast<int>(seen.size());
}

// Spins the event loop until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(1000);
  }
  return true;
}

// Sets an environment variable for the life of the object, then puts back
// what was there before (or nothing).
class scopedVariable {
 public:
  scopedVariable(const char* name, const std::string& value) : name(name) {
    const char* before = std::getenv(name);
    if (before) saved = before;
    hadValue = before != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~scopedVariable() {
    if (hadValue) setenv(name, saved.c_str(), 1);
    else unsetenv(name);
  }
  scopedVariable(const scopedVariable&) = delete;
  scopedVariable& operator=(const scopedVariable&) = delete;

 private:
  const char* name;
  std::string saved;
  bool hadValue = false;
};

// The program's data folder, profile and runtime folder in a fresh folder;
// the class library started once per process.
inline std::string makeSandbox(const char* name) {
  static std::string root;
  if (!root.empty()) return root;
  char pattern[256];
  std::snprintf(pattern, sizeof pattern, "/tmp/pb-%s-XXXXXX", name);
  root = mkdtemp(pattern);
  for (const char* sub : {"/local", "/registry", "/run"}) {
    std::filesystem::create_directories(root + sub);
    chmod((root + sub).c_str(), 0700);
  }
  setenv("PB_LOCAL_APPDATA", (root + "/local").c_str(), 1);
  setenv("PB_REGISTRY_ROOT", (root + "/registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  static char program[] = "test";
  static char* argv[] = {program, nullptr};
  AfxWinInit(1, argv);
  theApp.SetRegistryKey(L"Vantrell Software");
  return root;
}

// Listens on 127.0.0.1:6631 and plays the service's side of one
// connection at a time. Every wait pumps the window's event loop.
class peer {
 public:
  // `account` other than -1: the listening socket is made under that
  // file-system uid, so the kernel reports it as that account's.
  explicit peer(int account = -1) {
    int previous = -1;
    if (account >= 0) previous = setfsuid(static_cast<uid_t>(account));
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (account >= 0) setfsuid(static_cast<uid_t>(previous));
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6631);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 4) == 0;
  }
  ~peer() {
    drop();
    if (listener >= 0) ::close(listener);
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool listening = false;

  bool accept(int milliseconds = 5000) {
    drop();
    return waitFor(
        [&] {
          connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          return connection >= 0;
        },
        milliseconds);
  }
  void drop() {
    if (connection >= 0) ::close(connection);
    connection = -1;
    ended = false;
    input.clear();
  }
  void stopListening() {
    if (listener >= 0) ::close(listener);
    listener = -1;
  }

  // The next whole message; false on time-out or the window's close.
  bool next(Json::Value& message, int milliseconds = 5000) {
    return waitFor(
        [&] {
          pump();
          return take(message);
        },
        milliseconds);
  }
  // True when the window closed the connection (nothing more arrives).
  bool closedByWindow(int milliseconds = 5000) {
    return waitFor(
        [&] {
          pump();
          return ended;
        },
        milliseconds);
  }
  // Bytes as they are; the window's thread runs while they go out.
  void sendRaw(const std::string& bytes) {
    size_t sent = 0;
    waitFor(
        [&] {
          ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
          return sent == bytes.size() || (n < 0 && errno != EAGAIN);
        },
        10000);
  }
  void send(const Json::Value& message) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, message) + "\n";
    sendRaw(std::to_string(text.size()) + ":" + text + ",");
  }
  void send(const std::string& json) {
    Json::Value message;
    Json::Reader().parse(json, message);
    send(message);
  }
  // {"id": the request's id, "result": result}
  void answer(const Json::Value& request, const Json::Value& result) {
    Json::Value reply(Json::objectValue);
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    reply["result"] = result;
    send(reply);
  }
  static Json::Value array(std::initializer_list<Json::Value> items) {
    Json::Value a(Json::arrayValue);
    for (const Json::Value& item : items) a.append(item);
    return a;
  }
  // Answers the opening sequence with success; false when it went
  // otherwise.
  bool openSession() {
    Json::Value m;
    if (!next(m) || m["method"] != "authenticate") return false;
    answer(m, array({0}));
    if (!next(m) || m["method"] != "saveAttributes") return false;
    answer(m, array({0}));
    if (!next(m) || m["method"] != "attributes") return false;
    answer(m, array({0, Json::Value(Json::objectValue)}));
    if (!next(m) || m["method"] != "observe") return false;
    answer(m, array({0}));
    // Then the window publishes its own printers, unanswered.
    published.clear();
    while (next(m, 300)) {
      if (m["method"] != "updatePrinter") return false;
      published.push_back(m["params"][0u]);
    }
    return true;
  }
  // The printers the window published after the last opening sequence.
  std::vector<Json::Value> published;

  int connection = -1;
  bool ended = false;

 private:
  void pump() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n > 0) {
        input.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) ended = true;
      return;
    }
  }
  bool take(Json::Value& message) {
    size_t colon = input.find(':');
    if (colon == std::string::npos) return false;
    size_t length = std::stoul(input.substr(0, colon));
    if (input.size() < colon + 1 + length + 1) return false;
    std::string text = input.substr(colon + 1, length);
    input.erase(0, colon + 1 + length + 1);
    message = Json::Value();
    return Json::Reader().parse(text, message);
  }

  int listener = -1;
  std::string input;
};

// A test program's main under xvfb-run with the X platform: the first call
// runs the program again under it; the second returns false and the tests run.
inline bool reranUnderXvfb(int argc, char** argv, int* code) {
  if (std::getenv("PB_UNDER_XVFB")) return false;
  setenv("PB_UNDER_XVFB", "1", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  *code = 1;
  if (n <= 0) return true;
  self[n] = 0;
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("xvfb-run", args.data());
  *code = 127;
  return true;
}

}  // namespace desktoptest
