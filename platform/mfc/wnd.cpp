// Windows with message tables: window messages find their handler in the
// tables, most derived class first; commands a window does not handle go
// on to the application.
#include <afxwin.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QWidget>

#include "gdi32/qt/window_dc.h"
#include "mfc/widgets.h"
#include "user32/menu.h"
#include "user32/window.h"

namespace pb::mfc {

namespace {
// Qt events caught by the filter are sent on as window messages, reach a CWnd through the
// procedure that Attach installs, and are matched against its message maps by dispatchEntry; a
// message without a taker ends in DefWindowProc. Handles lead back to objects through two tables,
// one of attached windows and one of plain wrappers that FromHandle makes on demand. Much of CWnd
// works on the QWidget behind the handle and has to cope with there being none. During a paint
// event this thread-local pointer carries the active QPainter to the CPaintDC that the WM_PAINT
// handler builds.
thread_local QPainter* painter = nullptr;
}

QPainter* currentPainter() { return painter; }

// May be called again for the same widget: Qt does not install one filter object twice, it only
// moves it to the front.
void paintThroughMessages(QWidget* widget) {
  widget->setProperty("pbPaint", true);
  widget->installEventFilter(windowFilter::instance());
}

windowFilter* windowFilter::instance() {
  // Shared by the widgets it is installed on and never deleted, so no widget can outlive its
  // filter.
  static windowFilter* f = new windowFilter();
  return f;
}

// Returning true ends the event here; false lets the widget handle it in Qt's usual way.
bool windowFilter::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  HWND window = pb::user::handleOf(widget);
  if (!widget || !window) return false;
  switch (event->type()) {
    case QEvent::Close:
      if (!widget->isWindow()) return false;
      // Ignoring the event keeps Qt from closing the widget. SC_CLOSE becomes WM_CLOSE in
      // DefWindowProc, and it is up to the WM_CLOSE handler whether the window goes away.
      event->ignore();
      ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
      return true;
    case QEvent::KeyPress: {
      if (!widget->isWindow()) return false;
      auto* key = static_cast<QKeyEvent*>(event);
      // The press is consumed even if no handler takes the command. Qt offers a key to the focused
      // child first, so it arrives at the top-level widget only when the child has ignored it.
      if (key->key() == Qt::Key_Escape) {
        ::SendMessageW(window, WM_COMMAND, IDCANCEL, 0);
        return true;
      }
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        ::SendMessageW(window, WM_COMMAND, IDOK, 0);
        return true;
      }
      return false;
    }
    case QEvent::Paint: {
      // Unmarked widgets keep Qt's own drawing, even if the filter is installed on them.
      if (!widget->property("pbPaint").toBool()) return false;
      QPainter p(widget);
      // Saved and put back because a handler can trigger the painting of another widget; the outer
      // handler must then find its own painter again. The erase message goes first, so that the
      // background lies under what WM_PAINT draws.
      QPainter* saved = painter;
      painter = &p;
      ::SendMessageW(window, WM_ERASEBKGND, 0, 0);
      ::SendMessageW(window, WM_PAINT, 0, 0);
      painter = saved;
      return true;
    }
    case QEvent::ContextMenu: {
      // The system menu, where the window has one.
      if (!widget->isWindow()) return false;
      pb::user::Window* w = pb::user::find(window);
      if (!w || !w->systemMenu) return false;
      QMenu menu;
      menu.setObjectName("pbSystemMenu");
      pb::user::fillQMenu(&menu, w->systemMenu, window, true);
      // exec returns only once the menu is closed, so the menu can live on the stack.
      menu.exec(static_cast<QContextMenuEvent*>(event)->globalPos());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace pb::mfc

// --- command targets --------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // An entry with a null call ends a table and a null base ends the chain. The loops over message
  // maps depend on both.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Walks from the most derived table to the base and stops at the first matching entry. The result
// is that of the entry's call, so a handler that reports FALSE counts as not handling the message,
// and base tables are not tried after it.
BOOL CCmdTarget::dispatchEntry(UINT message, UINT code, UINT id, WPARAM wParam, LPARAM lParam, LRESULT* result,
                               void* extra) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->call; ++e) {
      if (e->message != message) continue;
      // Commands and notifications must also match the code and fall in the entry's inclusive ID
      // range: an entry for 100 to 110 takes 110 but not 111. Other messages match by number
      // alone.
      if ((message == WM_COMMAND || message == WM_NOTIFY || message == WM_REFLECT_BASE + WM_NOTIFY) &&
          (e->code != code || id < e->id || id > e->lastId))
        continue;
      return e->call(this, wParam, lParam, result, extra);
    }
    if (!map->base) break;
  }
  return FALSE;
}

// The table is matched against the full code, while the rebuilt wParam keeps only its low 16 bits.
// The handler's result is dropped; the return value says just whether the command was handled.
BOOL CCmdTarget::OnCmdMsg(UINT id, int code, void* extra, void*) {
  LRESULT ignored = 0;
  return dispatchEntry(WM_COMMAND, static_cast<UINT>(code), id, MAKEWPARAM(id, code), 0, &ignored, extra);
}

void CCmdUI::Enable(BOOL on) {
  if (m_pMenu) EnableMenuItem(m_pMenu->m_hMenu, m_nIndex, MF_BYPOSITION | (on ? MF_ENABLED : MF_GRAYED));
  // Set even without a menu, since DoUpdate reads it to learn that a handler has already decided
  // the state.
  m_bEnableChanged = TRUE;
}

BOOL CCmdUI::DoUpdate(CCmdTarget* target, BOOL disableIfNoHandler) {
  // Without an ID or a target there is nobody to ask; the item counts as handled and keeps its
  // state.
  if (m_nID == 0 || !target) return TRUE;
  m_bEnableChanged = FALSE;
  BOOL handled = target->OnCmdMsg(m_nID, static_cast<int>(CN_UPDATE_COMMAND_UI), this, nullptr);
  // Greys an item only when no handler took the update request and none called Enable along the
  // way.
  if (!handled && disableIfNoHandler && !m_bEnableChanged) Enable(FALSE);
  return handled;
}

// --- menus -----------------------------------------------------------------

namespace {
std::map<HMENU, std::unique_ptr<CMenu>>& menuWrappers() {
  static std::map<HMENU, std::unique_ptr<CMenu>> m;
  return m;
}
}  // namespace

// One wrapper per handle: repeated calls return the same pointer, and the table owns it, so
// callers must not delete it.
CMenu* CMenu::FromHandle(HMENU menu) {
  if (!menu) return nullptr;
  auto& wrappers = menuWrappers();
  auto& slot = wrappers[menu];
  if (!slot) {
    slot = std::make_unique<CMenu>();
    slot->m_hMenu = menu;
  }
  return slot.get();
}

// The menu itself stays alive; only an explicit DestroyMenu call frees it.
CMenu::~CMenu() {}

BOOL CMenu::LoadMenuW(UINT id) {
  m_hMenu = ::LoadMenuW(nullptr, MAKEINTRESOURCEW(id));
  return m_hMenu != nullptr;
}
CMenu* CMenu::GetSubMenu(int position) { return FromHandle(::GetSubMenu(m_hMenu, position)); }
UINT CMenu::GetMenuItemCount() const { return static_cast<UINT>(::GetMenuItemCount(m_hMenu)); }
UINT CMenu::GetMenuItemID(int position) const { return ::GetMenuItemID(m_hMenu, position); }
BOOL CMenu::AppendMenuW(UINT flags, UINT_PTR id, const wchar_t* text) { return ::AppendMenuW(m_hMenu, flags, id, text); }
BOOL CMenu::SetDefaultItem(UINT item, BOOL byPosition) { return ::SetMenuDefaultItem(m_hMenu, item, byPosition); }
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, const RECT* rect) {
  return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : nullptr, rect);
}
BOOL CMenu::DestroyMenu() {
  if (!m_hMenu) return FALSE;
  // Wrappers of its submenus go with it.
  BOOL done = ::DestroyMenu(m_hMenu);
  // Cleared so that a second call returns FALSE instead of destroying the same handle twice.
  m_hMenu = nullptr;
  return done;
}

// --- windows ---------------------------------------------------------------

namespace {
// Holds plain pointers and owns nothing. An entry lasts from Attach to Detach or to the object's
// destructor.
std::map<HWND, CWnd*>& permanent() {
  static std::map<HWND, CWnd*> p;
  return p;
}
}  // namespace

CWnd::CWnd() = default;

CWnd::~CWnd() {
  if (m_hWnd) {
    if (m_ownsWindow) {
      DestroyWindow();
    } else {
      // A window that is not owned lives on, but its procedure captured this object and must be
      // removed before the object is gone.
      permanent().erase(m_hWnd);
      pb::user::setProcedure(m_hWnd, nullptr);
    }
  }
}

CWnd* CWnd::FromHandlePermanent(HWND window) {
  auto found = permanent().find(window);
  return found == permanent().end() ? nullptr : found->second;
}

CWnd* CWnd::FromHandle(HWND window) {
  if (!window) return nullptr;
  // The attached object comes first, so callers get the derived class with its handlers rather
  // than a plain wrapper.
  if (CWnd* w = FromHandlePermanent(window)) return w;
  // A wrapper kept by the application's table of temporaries.
  static std::map<HWND, std::unique_ptr<CWnd>> temporaries;
  // The wrapper only carries the handle: it installs no procedure, receives no messages, and
  // belongs to this table.
  auto& slot = temporaries[window];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = window;
  }
  return slot.get();
}

BOOL CWnd::Attach(HWND window) {
  if (!window || m_hWnd) return FALSE;
  m_hWnd = window;
  permanent()[window] = this;
  // The procedure captures this object's address, so the object must stay in place until it is
  // detached or destroyed.
  pb::user::setProcedure(window, [this](UINT m, WPARAM w, LPARAM l) { return WindowProc(m, w, l); });
  return TRUE;
}

// Gives the window back to the caller without destroying it; null when nothing was attached.
HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) {
    permanent().erase(h);
    pb::user::setProcedure(h, nullptr);
  }
  m_hWnd = nullptr;
  return h;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  HWND child = parent ? parent->GetDlgItemHwnd(static_cast<int>(id)) : nullptr;
  if (!child) return FALSE;
  // A control seen before through a temporary wrapper is taken over.
  if (CWnd* before = FromHandlePermanent(child)) before->Detach();
  if (!Attach(child)) return FALSE;
  // Called after Attach, so an override can already use the window handle.
  PreSubclassWindow();
  // A class that paints itself gets the control's paint events.
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
    // The search covers base classes too and stops at the first table with a WM_PAINT entry. If
    // there is none, the control goes on drawing itself.
    bool paints = false;
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->call; ++e) paints = paints || e->message == WM_PAINT;
    if (paints) {
      if (QWidget* widget = pb::user::widgetOf(child)) pb::mfc::paintThroughMessages(widget);
      break;
    }
    if (!map->base) break;
  }
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  // Kept in a local because Detach clears the member while the handle is still needed below.
  HWND h = m_hWnd;
  ::SendMessageW(h, WM_DESTROY, 0, 0);
  // Then its child controls, which free what they hold.
  if (QWidget* self = pb::user::widgetOf(h))
    for (QWidget* child : self->findChildren<QWidget*>()) {
      HWND c = pb::user::handleOf(child);
      // Sent only to direct children that have an attached object; findChildren also returns
      // deeper descendants, which the GetParent test leaves out.
      if (c && c != h && ::GetParent(c) == h && FromHandlePermanent(c)) ::SendMessageW(c, WM_DESTROY, 0, 0);
    }
  QWidget* widget = pb::user::widgetOf(h);
  // WM_DESTROY has to be sent before this point, because after detaching no message reaches the
  // object.
  Detach();
  pb::user::destroyWindow(h);
  if (m_ownsWindow) delete widget;
  m_ownsWindow = false;
  // Comes last and no member is touched afterwards, so an override may delete the object.
  PostNcDestroy();
  return TRUE;
}

void* CWnd::widget() const { return pb::user::widgetOf(m_hWnd); }

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Handlers can send further messages to the same window. Restoring the outer one on return lets
  // a later Default call pass on the right message.
  current saved = m_current;
  m_current = {message, wParam, lParam};
  LRESULT result = 0;
  if (message == WM_COMMAND) {
    if (!OnCommand(wParam, lParam)) result = DefWindowProc(message, wParam, lParam);
  } else if (message == WM_NOTIFY) {
    if (!OnNotify(wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  } else if (!dispatchEntry(message, 0, 0, wParam, lParam, &result, nullptr)) {
    result = DefWindowProc(message, wParam, lParam);
  }
  m_current = saved;
  return result;
}

// The low word is the ID and the high word the code: 0x00010064 gives ID 100 and code 1. The
// filter's Enter and Escape commands have code 0, the same as a button click, so a button's
// handler takes them too.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) { return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr); }

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  if (!header) return FALSE;
  // The control that sent it handles it first, when its table reflects it.
  if (CWnd* from = FromHandlePermanent(header->hwndFrom); from && from != this)
    if (from->dispatchEntry(WM_REFLECT_BASE + WM_NOTIFY, header->code, 0, 0, lParam, result, nullptr)) return TRUE;
  return dispatchEntry(WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom), 0, lParam, result, nullptr);
}

// Lets a handler request the default treatment of the message it is working on, with the original
// parameters.
LRESULT CWnd::Default() { return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_SYSCOMMAND:
      // The low four bits of a system command are reserved for the system and masked off: 0xF063
      // still counts as 0xF060, SC_CLOSE.
      if ((wParam & 0xFFF0) == SC_CLOSE) return ::SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
      if ((wParam & 0xFFF0) == SC_MINIMIZE) ::ShowWindow(m_hWnd, SW_MINIMIZE);
      if ((wParam & 0xFFF0) == SC_RESTORE) ::ShowWindow(m_hWnd, SW_RESTORE);
      return 0;
    case WM_ERASEBKGND:
      // Nonzero reports the background as erased.
      return 1;
    default:
      return 0;
  }
}

HWND CWnd::GetDlgItemHwnd(int id) const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w) return nullptr;
  for (QWidget* child : w->findChildren<QWidget*>()) {
    QVariant v = child->property("pbId");
    // A missing property would convert to 0 and match ID 0, hence the isValid test. The parent
    // check below keeps a control with the same ID in a nested window from being returned.
    if (v.isValid() && v.toInt() == id) {
      HWND h = pb::user::handleOf(child);
      if (h && ::GetParent(h) == m_hWnd) return h;
    }
  }
  return nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(GetDlgItemHwnd(id)); }

int CWnd::GetDlgCtrlID() const {
  QWidget* w = static_cast<QWidget*>(widget());
  return w ? w->property("pbId").toInt() : 0;
}

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

BOOL CWnd::EnableWindow(BOOL enable) {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w) return FALSE;
  // The result tells whether the window was disabled before, not whether the call succeeded.
  BOOL was = !w->isEnabled();
  w->setEnabled(enable);
  return was;
}
BOOL CWnd::IsWindowEnabled() const {
  QWidget* w = static_cast<QWidget*>(widget());
  return w && w->isEnabled();
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w) return FALSE;
  if (!(flags & SWP_NOMOVE)) w->move(x, y);
  if (!(flags & SWP_NOSIZE)) w->resize(cx, cy);
  // Only a null window to insert after has an effect, raising the widget to the top; other
  // positions leave the stacking order alone.
  if (!(flags & SWP_NOZORDER) && after == nullptr) w->raise();
  if (flags & SWP_SHOWWINDOW) ::ShowWindow(m_hWnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) w->hide();
  return TRUE;
}

void CWnd::GetWindowRect(RECT* rect) const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w || !rect) return;
  // Right and bottom lie one past the last pixel: a 200 by 80 widget at (100, 50) gives 100, 50,
  // 300, 130. A top-level window's frame is not included.
  QPoint origin = w->mapToGlobal(QPoint(0, 0));
  *rect = RECT{origin.x(), origin.y(), origin.x() + w->width(), origin.y() + w->height()};
}

void CWnd::GetClientRect(RECT* rect) const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w || !rect) return;
  *rect = RECT{0, 0, w->width(), w->height()};
}

void CWnd::ScreenToClient(RECT* rect) const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w || !rect) return;
  // Controls sit in the dialog's client widget, where the property says.
  QWidget* client = w->property("pbClient").isValid()
                        ? reinterpret_cast<QWidget*>(w->property("pbClient").toULongLong())
                        : w;
  // Only the top left corner is mapped and the size carried over. With the client at (100, 50),
  // the rectangle 110, 70, 210, 100 becomes 10, 20, 110, 50.
  QPoint p = client->mapFromGlobal(QPoint(rect->left, rect->top));
  const int width = rect->right - rect->left, height = rect->bottom - rect->top;
  *rect = RECT{p.x(), p.y(), p.x() + width, p.y() + height};
}

void CWnd::SetWindowTextW(const wchar_t* text) {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w) return;
  QString t = QString::fromWCharArray(text ? text : L"");
  // Top-level windows have a title; controls are reached through the property "text", which works
  // without knowing the widget's class. GetWindowTextW makes the same choice, so it reads back
  // what was set.
  if (w->isWindow())
    w->setWindowTitle(t);
  else
    w->setProperty("text", t);
}

std::wstring CWnd::GetWindowTextW() const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w) return L"";
  return (w->isWindow() ? w->windowTitle() : w->property("text").toString()).toStdWString();
}

void CWnd::Invalidate(BOOL) {
  if (auto* w = static_cast<QWidget*>(widget())) w->update();
}
void CWnd::SetRedraw(BOOL redraw) {
  auto* w = static_cast<QWidget*>(widget());
  if (!w) return;
  w->setUpdatesEnabled(redraw != FALSE);
  if (redraw) w->update();
}
void CWnd::UpdateWindow() {
  // repaint draws at once, whereas the update call in Invalidate waits for the event loop.
  if (auto* w = static_cast<QWidget*>(widget())) w->repaint();
}
BOOL CWnd::RedrawWindow(const RECT* update, void* region, UINT flags) { return ::RedrawWindow(m_hWnd, update, region, flags); }
BOOL CWnd::SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
void CWnd::BringWindowToTop() { ::BringWindowToTop(m_hWnd); }
CWnd* CWnd::SetActiveWindow() { return FromHandle(::SetActiveWindow(m_hWnd)); }
CWnd* CWnd::GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }

CMenu* CWnd::GetSystemMenu(BOOL revert) const {
  HMENU menu = ::GetSystemMenu(m_hWnd, revert);
  return menu ? CMenu::FromHandle(menu) : nullptr;
}

CMenu* CWnd::GetMenu() const {
  QWidget* w = static_cast<QWidget*>(widget());
  if (!w || !w->property("pbMenu").isValid()) return nullptr;
  return CMenu::FromHandle(reinterpret_cast<HMENU>(w->property("pbMenu").toULongLong()));
}

HICON CWnd::SetIcon(HICON icon, BOOL) {
  QWidget* w = static_cast<QWidget*>(widget());
  // The handle is a number in pointer form, so it is cast back rather than dereferenced.
  if (w && icon) w->setWindowIcon(pb::user::iconOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(icon))));
  return icon;
}

LONG CWnd::GetStyle() const { return ::GetWindowLongW(m_hWnd, GWL_STYLE); }
LONG CWnd::GetExStyle() const { return ::GetWindowLongW(m_hWnd, GWL_EXSTYLE); }

// Bits are removed before others are added, so a bit named in both ends up set: style 6 with
// remove 2 and add 1 gives 5. The widget's property is kept in step with the record.
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  pb::user::Window* w = pb::user::find(m_hWnd);
  if (!w) return FALSE;
  // Visibility is not a style here: ShowWindow and SetWindowLongW set it.
  w->style = static_cast<LONG>((static_cast<DWORD>(w->style) & ~remove) | (add & ~static_cast<DWORD>(WS_VISIBLE)));
  if (auto* widget = static_cast<QWidget*>(this->widget())) widget->setProperty("pbStyle", static_cast<qlonglong>(w->style));
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
  pb::user::Window* w = pb::user::find(m_hWnd);
  if (!w) return FALSE;
  w->exStyle = static_cast<LONG>((static_cast<DWORD>(w->exStyle) & ~remove) | add);
  return TRUE;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse, proc); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) { return ::SendMessageW(m_hWnd, message, wParam, lParam); }
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) { return ::PostMessageW(m_hWnd, message, wParam, lParam); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

BOOL CWnd::CreateEx(DWORD exStyle, const wchar_t*, const wchar_t* title, DWORD style, int x, int y, int cx, int cy,
                    HWND parent, HMENU) {
  if (m_hWnd) return FALSE;
  // A window that is never shown needs no widget.
  HWND h = pb::user::createWindow(nullptr, nullptr, parent, static_cast<LONG>(style));
  if (!h) return FALSE;
  pb::user::find(h)->exStyle = static_cast<LONG>(exStyle);
  // Attached before WM_CREATE is sent, so that the object's own handler receives it. That message
  // carries no creation data; its lParam is 0.
  Attach(h);
  // From here on the destructor destroys the window too.
  m_ownsWindow = true;
  ::SendMessageW(h, WM_CREATE, 0, 0);
  return TRUE;
}

// --- painting --------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* window) : painter(pb::mfc::currentPainter()) {
  auto* widget = window ? static_cast<QWidget*>(window->widget()) : nullptr;
  // Outside a paint event there is no painter; then no DC is opened and the drawing methods do
  // nothing.
  if (painter) m_hDC = pb::gdi::beginWindowDC(static_cast<QPainter*>(painter), widget ? widget->font() : QFont());
}
CPaintDC::~CPaintDC() {
  // The DC draws through the filter's painter, so this object must be gone before the WM_PAINT
  // handler returns.
  if (m_hDC) pb::gdi::endWindowDC(m_hDC);
}

namespace {
// Red is in the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
QColor colourOf(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
}  // namespace

void CPaintDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF color) {
  if (auto* p = static_cast<QPainter*>(painter)) p->fillRect(x, y, cx, cy, colourOf(color));
}

void CPaintDC::FrameRectangle(int x, int y, int cx, int cy, COLORREF color) {
  auto* p = static_cast<QPainter*>(painter);
  if (!p) return;
  p->setPen(QPen(colourOf(color), 1.0));
  p->setBrush(Qt::NoBrush);
  // A one pixel outline covers one pixel more than the size given. Passing 9 for a width of 10
  // fills the columns x to x + 9.
  p->drawRect(x, y, cx - 1, cy - 1);
}

void CPaintDC::DrawIcon(int x, int y, HICON icon) {
  if (auto* p = static_cast<QPainter*>(painter))
    p->drawPixmap(x, y, pb::user::pixmapOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(icon))));
}
