// The window table of the layer's Qt half: an HWND names a widget (or
// nothing, for a window that only receives messages) and a procedure.
#pragma once
#include <windows.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QWidget;
class QTimer;
class QEventLoop;

namespace pb::user {

typedef std::function<LRESULT(UINT, WPARAM, LPARAM)> procedure;

struct Window {
  HWND handle = nullptr;
  QWidget* widget = nullptr;  // not owned
  procedure proc;
  LONG style = 0;
  LONG exStyle = 0;
  HWND parent = nullptr;
  HMENU systemMenu = nullptr;
  std::map<UINT_PTR, QTimer*> timers;
};

// GUI thread only. The widget stays the caller's.
HWND createWindow(QWidget* widget, procedure proc, HWND parent, LONG style);
void destroyWindow(HWND window);
Window* find(HWND window);
QWidget* widgetOf(HWND window);
HWND handleOf(const QWidget* widget);
void setProcedure(HWND window, procedure proc);
// Top-level windows, oldest first.
std::vector<HWND> topLevelWindows();

// The application's PreTranslateMessage: true when it took the message.
extern BOOL (*preTranslate)(MSG* message);
// PreTranslate, then the window's procedure.
void deliver(MSG& message);
// Runs after the posted message has been delivered (re-arming a socket).
bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::function<void()> after);

// Modal loops: runModal returns endModal's result, or -1 when WM_QUIT came.
// The quit stays in force until the outermost loop has returned.
int runModal(HWND window);
void endModal(HWND window, int result);
bool quitPending();
int modalDepth();
// Starts the broadcast receiver of this process (once).
void listenForBroadcasts();

// Resources registered by the program.
struct image {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  // A picture of the icon theme (or the program's own file), drawn at use.
  std::wstring theme, file;
};
const image* findImage(UINT id);

}  // namespace pb::user
