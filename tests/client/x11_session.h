// A desktop for the window tests: Xvfb, a window manager (openbox) and a
// notification area (trayer), each a child that the kernel ends with the
// test program; xdotool's keys, clicks and window geometry.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/desktop_support.h"

namespace x11test {

inline std::filesystem::path scratch() {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pb-x11-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Commands also run while the test takes another account's file-system uid.
  chmod(folder.c_str(), 01777);
  return folder;
}

// A child that the kernel kills when this program ends, however it ends;
// `environment` ("NAME=value") is added to this program's.
inline pid_t startChild(const std::vector<std::string>& args, const std::string& log,
                        const std::vector<std::string>& environment = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits without stopping the window's events (once there is an application).
inline bool waitUntil(const std::function<bool()>& condition, int milliseconds) {
  if (QCoreApplication::instance()) return desktoptest::waitFor(condition, milliseconds);
  for (int waited = 0; !condition(); waited += 20) {
    if (waited > milliseconds) return false;
    usleep(20000);
  }
  return true;
}

// SIGTERM, then SIGKILL after 5 s; the exit status, -1 when it was killed.
inline int endChild(pid_t& pid) {
  if (pid <= 0) return -1;
  int status = 0;
  kill(pid, SIGTERM);
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command's exit code (-1 when it outlasted its time) and output; the
// window keeps running meanwhile.
inline int runStatus(const std::vector<std::string>& args, std::string* text, int milliseconds = 15000) {
  static int calls = 0;
  const std::string out = (scratch() / ("out-" + std::to_string(++calls))).string();
  pid_t pid = startChild(args, out);
  int status = 0;
  if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds)) {
    endChild(pid);
    status = -1;
  }
  if (text) *text = readAll(out);
  std::filesystem::remove(out);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string run(const std::vector<std::string>& args, int milliseconds = 15000) {
  std::string text;
  runStatus(args, &text, milliseconds);
  return text;
}

inline std::string xdo(const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Where the window manager placed an X window (its client area), as
// xdotool reads it from the server.
inline QRect placed(unsigned long long window) {
  const std::string shape = xdo({"getwindowgeometry", std::to_string(window)});
  const size_t at = shape.find("Position: "), size = shape.find("Geometry: ");
  if (at == std::string::npos || size == std::string::npos) return QRect();
  int x = 0, y = 0, w = 0, h = 0;
  if (sscanf(shape.c_str() + at, "Position: %d,%d", &x, &y) != 2) return QRect();
  if (sscanf(shape.c_str() + size, "Geometry: %dx%d", &w, &h) != 2) return QRect();
  return QRect(x, y, w, h);
}

// A real click in the middle of a widget (or at a point of it).
inline void click(QWidget* widget, QPoint at = QPoint(-1, -1)) {
  if (at.x() < 0) at = widget->rect().center();
  const QPoint global = widget->mapToGlobal(at);
  // No --sync: it waits for a motion that never comes when the pointer is there already.
  xdo({"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click", "1"});
  // The click's events reach the program before the caller looks.
  desktoptest::waitFor([] { return false; }, 100);
}

struct desktopSession {
  pid_t server = -1, manager = -1, tray = -1;
  std::string display;
  // Without one, windows go where the program puts them.
  bool withManager = true;

  bool start() {
    int ready[2];
    if (pipe(ready) != 0) return false;
    server = startChild({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1280x800x24", "-nolisten",
                         "tcp"},
                        (scratch() / "xvfb.log").string());
    close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char number[16] = {};
    if (poll(&wait, 1, 20000) == 1 && read(ready[0], number, sizeof number - 1) <= 0) number[0] = 0;
    close(ready[0]);
    if (!number[0]) return false;
    display = ":" + std::to_string(atoi(number));
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    if (withManager) {
      // openbox with its packaged configuration, never a user's.
      manager = startChild({"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"},
                           (scratch() / "openbox.log").string());
      if (!waitUntil(managerRunning, 10000)) return false;
    }
    tray = startChild({"trayer", "--edge", "bottom", "--align", "right", "--width", "10", "--height", "32",
                       "--SetDockType", "true"},
                      (scratch() / "trayer.log").string());
    return waitUntil([] { return !words(xdo({"search", "--class", "trayer"})).empty(); }, 15000);
  }

  // The window manager has taken the screen: it names itself on the root window.
  static bool managerRunning() {
    return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
  }

  // Ends the test program with its code. Qt ends the process when its X
  // server goes away, so the program leaves before the server has gone;
  // the kernel ends the server with it.
  [[noreturn]] void leave(int code) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
    endChild(tray);
    endChild(manager);
    if (server > 0) kill(server, SIGTERM);
    fflush(nullptr);
    _exit(code);
  }
};

}  // namespace x11test
