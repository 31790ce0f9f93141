// Windows as widgets with procedures; messages posted as Qt events to one
// receiver that lives as long as the application, so a post from any thread
// never races with a window's destruction.
#include "user32/window.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cwctype>
#include <mutex>

#include "kernel32/text.h"

namespace pb::user {

// A hook that deliver() calls first for posted messages and timers; returning true swallows the
// message. A direct SendMessageW doesn't pass through it.
BOOL (*preTranslate)(MSG* message) = nullptr;

namespace {

std::mutex tableLock;  // guards the handle set for PostMessageW's check
std::map<HWND, Window*> windows;
std::vector<HWND> order;
// Raised before use, so the first handle is 0x10001. Handles are not reused, and a stale one finds
// nothing rather than a newer window.
uintptr_t lastHandle = 0x10000;

const QEvent::Type postedType = static_cast<QEvent::Type>(QEvent::User + 0x51);

// Carries a message through Qt's queue, with an optional function to run once it has been
// delivered. Qt deletes the event after dispatch.
struct posted : QEvent {
  posted(const MSG& m, std::function<void()> after) : QEvent(postedType), message(m), after(std::move(after)) {}
  MSG message;
  std::function<void()> after;
};

// One running modal loop. It lives on the stack of runModal, and the list below holds pointers to
// it, the innermost last.
struct modal {
  HWND window;
  QEventLoop* loop;
  int result;
  bool ended;
};
std::vector<modal*> modals;
bool quitting = false;

// Stops each running loop. The flag stays set while they unwind, so that each runModal returns -1
// and no new loop starts meanwhile.
void quitAll() {
  quitting = true;
  for (modal* m : modals) m->loop->exit(-1);
}

class receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != postedType) return QObject::event(e);
    auto* p = static_cast<posted*>(e);
    // Quitting is handled before the hook can see or swallow it.
    if (p->message.message == WM_QUIT && p->message.hwnd == nullptr) {
      quitAll();
      return true;
    }
    deliver(p->message);
    // Runs even if the hook took the message or its window is gone by now.
    if (p->after) p->after();
    return true;
  }
};

receiver* theReceiver() {
  // Made on the GUI thread by the first window; lives with the application.
  static receiver* r = [] {
    auto* made = new receiver();
    // The first post may come from another thread; Qt runs an event on its receiver's thread, so
    // the receiver must belong to the application's.
    made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return r;
}

struct registeredName {
  std::wstring name;
  UINT id;
};
std::mutex namesLock;
std::vector<registeredName> names;

}  // namespace

// The table owns the Window record but not the widget, which the caller must keep alive until
// destroyWindow. The property set at the end lets handleOf get back from the widget to the handle.
// An application object must exist first.
HWND createWindow(QWidget* widget, procedure proc, HWND parent, LONG style) {
  theReceiver();
  auto* w = new Window();
  std::lock_guard<std::mutex> hold(tableLock);
  w->handle = reinterpret_cast<HWND>(++lastHandle);
  w->widget = widget;
  w->proc = std::move(proc);
  w->parent = parent;
  w->style = style;
  windows[w->handle] = w;
  order.push_back(w->handle);
  if (widget) widget->setProperty("pbHwnd", QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(w->handle)));
  return w->handle;
}

// The record leaves the table under the lock and is taken apart after it is released. From then on
// find() misses it, so messages still queued for the window go nowhere.
void destroyWindow(HWND handle) {
  Window* w;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    auto found = windows.find(handle);
    if (found == windows.end()) return;
    w = found->second;
    windows.erase(found);
    std::erase(order, handle);
  }
  for (auto& [id, timer] : w->timers) delete timer;
  if (w->systemMenu) DestroyMenu(w->systemMenu);
  if (w->widget) w->widget->setProperty("pbHwnd", QVariant());
  delete w;
}

// The lock covers the lookup only. The pointer holds until destroyWindow, so look it up again
// after any call that may run a window's procedure.
Window* find(HWND handle) {
  std::lock_guard<std::mutex> hold(tableLock);
  auto found = windows.find(handle);
  return found == windows.end() ? nullptr : found->second;
}

QWidget* widgetOf(HWND handle) {
  Window* w = find(handle);
  return w ? w->widget : nullptr;
}

HWND handleOf(const QWidget* widget) {
  if (!widget) return nullptr;
  QVariant v = widget->property("pbHwnd");
  return v.isValid() ? reinterpret_cast<HWND>(static_cast<uintptr_t>(v.toULongLong())) : nullptr;
}

void setProcedure(HWND handle, procedure proc) {
  if (Window* w = find(handle)) w->proc = std::move(proc);
}

// Returns a copy in order of creation, so a caller can post to the windows: PostMessageW takes the
// same lock, which can't be held twice.
std::vector<HWND> topLevelWindows() {
  std::lock_guard<std::mutex> hold(tableLock);
  std::vector<HWND> out;
  for (HWND h : order)
    if (!(windows[h]->style & WS_CHILD) && windows[h]->parent == nullptr) out.push_back(h);
  return out;
}

// A message without a window reaches only the hook. The hook gets the message by pointer, so its
// changes carry over to the procedure.
void deliver(MSG& message) {
  if (preTranslate && preTranslate(&message)) return;
  if (message.hwnd == nullptr) return;
  SendMessageW(message.hwnd, message.message, message.wParam, message.lParam);
}

// May be called from any thread once the application exists. The window is checked now and looked
// up again at delivery, since it may go in between. When this returns false, the after function is
// not run.
bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::function<void()> after) {
  if (!QCoreApplication::instance()) return false;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    if (window && !windows.count(window)) return false;
  }
  MSG m{window, message, wParam, lParam, GetTickCount(), {0, 0}};
  QCoreApplication::postEvent(theReceiver(), new posted(m, std::move(after)));
  return true;
}

// Runs a nested loop until endModal names this window or the application quits, which gives -1.
int runModal(HWND window) {
  if (quitting) return -1;
  QEventLoop loop;
  modal m{window, &loop, 0, false};
  modals.push_back(&m);
  loop.exec();
  std::erase(modals, &m);
  if (quitting) {
    // The outermost loop clears the flag. With two loops open, the inner one leaves one entry and
    // keeps it set, and the outer one empties the list and resets it.
    if (modals.empty()) quitting = false;
    return -1;
  }
  return m.result;
}

void endModal(HWND window, int result) {
  for (modal* m : modals)
    if (m->window == window && !m->ended) {
      m->ended = true;
      m->result = result;
      m->loop->exit(0);
      return;
    }
}

bool quitPending() { return quitting; }
int modalDepth() { return static_cast<int>(modals.size()); }

}  // namespace pb::user

using namespace pb::user;

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!postMessage(window, message, wParam, lParam, nullptr)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Calls the procedure directly on the caller's thread. A window without one, such as a message
// box's, answers 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Window* w = find(window);
  if (!w || !w->proc) return 0;
  procedure proc = w->proc;  // the procedure may destroy its window
  return proc(message, wParam, lParam);
}

// Goes through the queue, so messages posted earlier are delivered first.
void PostQuitMessage(int) { postMessage(nullptr, WM_QUIT, 0, 0, nullptr); }

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> hold(namesLock);
  for (auto& n : names) {
    if (n.name.size() != wcslen(name)) continue;
    bool same = true;
    // Names match without regard to case.
    for (size_t i = 0; same && i < n.name.size(); ++i) same = std::towlower(n.name[i]) == std::towlower(name[i]);
    if (same) return n.id;
  }
  // The id is 0xC000 plus the position in the list, so the third name gets 0xC002 and no name may
  // ever be removed. The range to 0xFFFF holds 16384 names.
  UINT id = 0xC000 + static_cast<UINT>(names.size());
  if (id > 0xFFFF) return 0;
  names.push_back({name, id});
  return id;
}

// The reverse of registration; 0 tells BroadcastSystemMessageW that the message has no name to
// send.
UINT GetRegisteredMessageNameW(UINT message, LPWSTR buffer, int size) {
  std::lock_guard<std::mutex> hold(namesLock);
  for (auto& n : names)
    if (n.id == message && buffer && size > 0) {
      size_t count = std::min<size_t>(n.name.size(), static_cast<size_t>(size - 1));
      n.name.copy(buffer, count);
      buffer[count] = 0;
      return static_cast<UINT>(count);
    }
  return 0;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC) {
  Window* w = find(window);
  if (!w) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // An id already in use gets its timer restarted with the new interval, not a second timer.
  QTimer*& timer = w->timers[id];
  if (!timer) {
    timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [window, id] {
      MSG m{window, WM_TIMER, id, 0, GetTickCount(), {0, 0}};
      // Delivered straight from the timeout without queueing. The lambda keeps the handle and not
      // the record, so it is looked up afresh each time.
      deliver(m);
    });
  }
  // Shorter intervals are raised to 10 ms.
  timer->start(static_cast<int>(elapse < 10 ? 10 : elapse));
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  Window* w = find(window);
  if (!w) return FALSE;
  auto found = w->timers.find(id);
  if (found == w->timers.end()) return FALSE;
  delete found->second;
  w->timers.erase(found);
  return TRUE;
}

BOOL IsWindow(HWND window) { return find(window) != nullptr; }

BOOL IsWindowVisible(HWND window) {
  QWidget* w = widgetOf(window);
  return w && w->isVisible();
}

BOOL IsIconic(HWND window) {
  QWidget* w = widgetOf(window);
  return w && w->isMinimized();
}

// The result says whether the window was visible before, not whether the call worked.
BOOL ShowWindow(HWND window, int command) {
  Window* w = find(window);
  if (!w || !w->widget) return FALSE;
  QWidget* widget = w->widget;
  const BOOL wasVisible = widget->isVisible();
  if (command == SW_HIDE) {
    widget->hide();
    return wasVisible;
  }
  if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) {
    widget->showMinimized();
    return wasVisible;
  }
  if (!wasVisible) {
    QRect g = widget->geometry();
    WINDOWPOS pos{window, nullptr, g.x(), g.y(), g.width(), g.height(),
                  SWP_SHOWWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER};
    // Lets the procedure veto a hidden window's appearance by clearing SWP_SHOWWINDOW. It must be
    // sent, as pos lives on this stack and its flags are read right after.
    SendMessageW(window, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    if (!(pos.flags & SWP_SHOWWINDOW)) return wasVisible;
  }
  // showNormal also undoes a minimised or maximised state, which show leaves alone.
  if (command == SW_RESTORE || command == SW_SHOWNORMAL)
    widget->showNormal();
  else
    widget->show();
  return wasVisible;
}

BOOL SetForegroundWindow(HWND window) {
  QWidget* w = widgetOf(window);
  if (!w) return FALSE;
  w->activateWindow();
  return TRUE;
}

BOOL BringWindowToTop(HWND window) {
  QWidget* w = widgetOf(window);
  if (!w) return FALSE;
  w->raise();
  return TRUE;
}

HWND SetActiveWindow(HWND window) {
  QWidget* w = widgetOf(window);
  if (w) w->activateWindow();
  return window;
}

HWND GetParent(HWND window) {
  Window* w = find(window);
  return w ? w->parent : nullptr;
}

// Changes only the recorded parent, which topLevelWindows and GetParent read; the widget stays
// where it is.
HWND SetParent(HWND child, HWND parent) {
  Window* w = find(child);
  if (!w) return nullptr;
  HWND old = w->parent;
  w->parent = parent;
  return old;
}

HWND GetLastActivePopup(HWND window) {
  // The innermost modal window above it, else the window itself.
  QWidget* active = QApplication::activeModalWidget();
  HWND popup = handleOf(active);
  return popup && popup != window ? popup : window;
}

LONG GetWindowLongW(HWND window, int index) {
  Window* w = find(window);
  if (!w) return 0;
  if (index == GWL_EXSTYLE) return w->exStyle;
  // Visibility comes from the widget, so the stored bit is masked out and can't go stale.
  LONG style = w->style & ~WS_VISIBLE;
  if (w->widget && w->widget->isVisible()) style |= WS_VISIBLE;
  return style;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
  Window* w = find(window);
  if (!w) return 0;
  // Read before the change, so the old value includes the visibility the widget had.
  LONG old = GetWindowLongW(window, index);
  if (index == GWL_EXSTYLE) {
    w->exStyle = value;
    return old;
  }
  w->style = value & ~WS_VISIBLE;
  // No WM_WINDOWPOSCHANGING: the style alone makes it visible.
  if (w->widget) w->widget->setVisible((value & WS_VISIBLE) != 0);
  return old;
}

BOOL RedrawWindow(HWND window, const RECT*, void*, UINT flags) {
  QWidget* w = widgetOf(window);
  if (!w) return FALSE;
  // repaint draws before returning, while update waits for the event loop and may merge requests.
  if (flags & RDW_UPDATENOW)
    w->repaint();
  else
    w->update();
  return TRUE;
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  QPoint p = QCursor::pos();
  point->x = p.x();
  point->y = p.y();
  return TRUE;
}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls) { return controls && controls->dwSize == sizeof *controls; }

BOOL SystemParametersInfoW(UINT action, UINT, void* value, UINT) {
  QScreen* screen = qApp ? QGuiApplication::primaryScreen() : nullptr;
  if (action != SPI_GETWORKAREA || !value || !screen) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A RECT's right and bottom lie one past the last pixel, while QRect::right() is the last pixel:
  // for left 0 and width 1920 the sum gives 1920, right() 1919.
  const QRect r = screen->availableGeometry();
  *static_cast<RECT*>(value) = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  return TRUE;
}
