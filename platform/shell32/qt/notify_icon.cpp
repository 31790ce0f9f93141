// Shell_NotifyIconW over QSystemTrayIcon. Clicks arrive as the icon's
// callback message, posted like the shell's.
#include <windows.h>
#include <shellapi.h>

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

#include <cstdio>
#include "shell32/qt/notify_icon.h"
#include "user32/menu.h"
#include "user32/window.h"

namespace pb::shell {

// Runs notification icons on Qt's tray, one QSystemTrayIcon for each pair of window and id.
// Shell_NotifyIconW adds, changes and deletes the entries of this map, which holds the icons until
// NIM_DELETE, and Shell_NotifyIconGetRect finds them by the same key. A click goes from Qt's
// activated signal to the owner window as a posted message. SHAppBarMessage does not use the map:
// it works out the taskbar's place from the part of the screen left free.
std::map<std::pair<HWND, UINT>, QSystemTrayIcon*>& trayIcons() {
  static std::map<std::pair<HWND, UINT>, QSystemTrayIcon*> icons;
  return icons;
}

}  // namespace pb::shell

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  if (!data || data->cbSize < sizeof(NOTIFYICONDATAW) || !pb::user::find(data->hWnd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& icons = pb::shell::trayIcons();
  const auto key = std::make_pair(data->hWnd, data->uID);
  auto found = icons.find(key);
  if (message == NIM_DELETE) {
    if (found == icons.end()) return FALSE;
    // Destroying the object also takes the icon out of the tray and ends its click connection.
    delete found->second;
    icons.erase(found);
    return TRUE;
  }
  // Adding needs a new key and modifying a known one; a mismatch returns FALSE without setting an
  // error.
  if (message == NIM_ADD && found != icons.end()) return FALSE;
  if (message == NIM_MODIFY && found == icons.end()) return FALSE;
  if (message != NIM_ADD && message != NIM_MODIFY) return FALSE;
  if (message == NIM_ADD) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
      fprintf(stderr, "warning: Shell_NotifyIconW: no notification area; the icon shows when one starts\n");
    auto* icon = new QSystemTrayIcon();
    HWND window = data->hWnd;
    UINT id = data->uID;
    // Without NIF_MESSAGE this is 0, and the handler then posts nothing.
    UINT callback = (data->uFlags & NIF_MESSAGE) ? data->uCallbackMessage : 0;
    QObject::connect(icon, &QSystemTrayIcon::activated, [window, id, callback](QSystemTrayIcon::ActivationReason r) {
      if (callback == 0) return;
      UINT mouse = 0;
      // Qt reports a finished activation rather than single button events, so each kind maps to
      // one mouse message; a middle click posts none.
      switch (r) {
        case QSystemTrayIcon::Context: mouse = WM_RBUTTONUP; break;
        case QSystemTrayIcon::DoubleClick: mouse = WM_LBUTTONDBLCLK; break;
        case QSystemTrayIcon::Trigger: mouse = WM_LBUTTONUP; break;
        default: return;
      }
      // The icon's id travels in wParam and the mouse message in lParam.
      PostMessageW(window, callback, id, mouse);
    });
    found = icons.emplace(key, icon).first;
  }
  QSystemTrayIcon* icon = found->second;
  // Adding and modifying share the steps from here on. Only flagged fields are applied, so a
  // change of the tip alone keeps the picture.
  if (data->uFlags & NIF_ICON)
    icon->setIcon(pb::user::iconOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(data->hIcon))));
  // The bounded length keeps the read inside szTip even when it has no final zero.
  if (data->uFlags & NIF_TIP) icon->setToolTip(QString::fromWCharArray(data->szTip, wcsnlen(data->szTip, 127)));
  icon->show();
  if ((data->uFlags & NIF_INFO) && data->szInfo[0]) {
    QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::NoIcon;
    // The low four bits hold the kind of icon; bits above them, such as NIIF_NOSOUND, are options.
    switch (data->dwInfoFlags & 0x0F) {
      case NIIF_INFO: kind = QSystemTrayIcon::Information; break;
      case NIIF_WARNING: kind = QSystemTrayIcon::Warning; break;
      case NIIF_ERROR: kind = QSystemTrayIcon::Critical; break;
      default: break;
    }
    // The time is in milliseconds, and a uTimeout of 0 becomes 10 seconds.
    icon->showMessage(QString::fromWCharArray(data->szInfoTitle, wcsnlen(data->szInfoTitle, 63)),
                      QString::fromWCharArray(data->szInfo, wcsnlen(data->szInfo, 255)), kind,
                      data->uTimeout ? static_cast<int>(data->uTimeout) : 10000);
  }
  return TRUE;
}

HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* where) {
  if (!identifier || !where || identifier->cbSize < sizeof(NOTIFYICONIDENTIFIER)) return E_INVALIDARG;
  auto& icons = pb::shell::trayIcons();
  auto found = icons.find(std::make_pair(identifier->hWnd, identifier->uID));
  if (found == icons.end()) return E_FAIL;
  const QRect r = found->second->geometry();
  // The geometry is empty when the platform does not tell where the icon is.
  if (r.isEmpty()) return E_FAIL;
  *where = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  return S_OK;
}

UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) {
  if (message != ABM_GETTASKBARPOS || !data || !QSystemTrayIcon::isSystemTrayAvailable()) return FALSE;
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen both rectangles are empty, and the answer is a bottom bar of no size at 0,0.
  const QRect all = screen ? screen->geometry() : QRect();
  const QRect free = screen ? screen->availableGeometry() : QRect();
  data->uEdge = ABE_BOTTOM;
  // The answer when no edge is reserved: a band of no height just below the screen, at y 1080 on a
  // screen 1080 high.
  QRect band(all.left(), all.bottom() + 1, all.width(), 0);
  // The first reserved edge wins, in the order top, bottom, left, right. On a 1920 by 1080 screen
  // with rows 0 to 1039 free, bottom() is 1039 against 1079, so the band starts at 1040 and is 40
  // high.
  if (free.top() > all.top()) data->uEdge = ABE_TOP, band = QRect(all.left(), all.top(), all.width(), free.top() - all.top());
  else if (free.bottom() < all.bottom()) band = QRect(all.left(), free.bottom() + 1, all.width(), all.bottom() - free.bottom());
  else if (free.left() > all.left()) data->uEdge = ABE_LEFT, band = QRect(all.left(), all.top(), free.left() - all.left(), all.height());
  else if (free.right() < all.right()) data->uEdge = ABE_RIGHT, band = QRect(free.right() + 1, all.top(), all.right() - free.right(), all.height());
  // QRect's right() is the last pixel inside, while a RECT ends one beyond it, so the edges are
  // added up from width and height.
  data->rc = RECT{band.left(), band.top(), band.left() + band.width(), band.top() + band.height()};
  return TRUE;
}
