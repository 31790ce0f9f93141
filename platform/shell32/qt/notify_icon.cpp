// Shell_NotifyIconW over QSystemTrayIcon. Clicks arrive as the icon's
// callback message, posted like the shell's.
#include <windows.h>
#include <shellapi.h>

#include <QIcon>
#include <QSystemTrayIcon>

#include <map>
#include <memory>

#include <cstdio>
#include "shell32/qt/notify_icon.h"
#include "user32/menu.h"
#include "user32/window.h"

namespace pb::shell {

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
    delete found->second;
    icons.erase(found);
    return TRUE;
  }
  if (message == NIM_ADD && found != icons.end()) return FALSE;
  if (message == NIM_MODIFY && found == icons.end()) return FALSE;
  if (message != NIM_ADD && message != NIM_MODIFY) return FALSE;
  if (message == NIM_ADD) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
      fprintf(stderr, "warning: Shell_NotifyIconW: no notification area; the icon shows when one starts\n");
    auto* icon = new QSystemTrayIcon();
    HWND window = data->hWnd;
    UINT id = data->uID;
    UINT callback = (data->uFlags & NIF_MESSAGE) ? data->uCallbackMessage : 0;
    QObject::connect(icon, &QSystemTrayIcon::activated, [window, id, callback](QSystemTrayIcon::ActivationReason r) {
      if (callback == 0) return;
      UINT mouse = 0;
      switch (r) {
        case QSystemTrayIcon::Context: mouse = WM_RBUTTONUP; break;
        case QSystemTrayIcon::DoubleClick: mouse = WM_LBUTTONDBLCLK; break;
        case QSystemTrayIcon::Trigger: mouse = WM_LBUTTONUP; break;
        default: return;
      }
      PostMessageW(window, callback, id, mouse);
    });
    found = icons.emplace(key, icon).first;
  }
  QSystemTrayIcon* icon = found->second;
  if (data->uFlags & NIF_ICON)
    icon->setIcon(QIcon(pb::user::pixmapOf(static_cast<UINT>(reinterpret_cast<uintptr_t>(data->hIcon)))));
  if (data->uFlags & NIF_TIP) icon->setToolTip(QString::fromWCharArray(data->szTip, wcsnlen(data->szTip, 127)));
  icon->show();
  return TRUE;
}
