// The icon is added once; "TaskbarCreated" adds it again unless the
// program removed it, so a restarted notification area gets it back.
#include "client/CSystemTray.h"

#include <cstring>
#include <cwchar>

#include "client/resource.h"
#include "core/log.h"
#include "core/ustring.h"
#include <shellapi.h>

// Keeps one notification area icon alive and turns clicks on it into a menu or a message for the
// target window. A hidden window receives both the icon's callbacks and the broadcast registered
// here, which Explorer sends when it creates the taskbar. create must succeed before notices can
// show; the removed and addPending flags then decide whether addAgain may restore the icon.
UINT CSystemTray::taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

CSystemTray::CSystemTray() { std::memset(&data, 0, sizeof data); }

CSystemTray::~CSystemTray() {
  removeIcon();
  if (m_hWnd) DestroyWindow();
}

bool CSystemTray::create(HICON icon) {
  if ((GetVersion() & 0xFF) < 4) {
    available = 0;
    return false;
  }
  available = 1;
  // A parentless popup is a top-level window, which broadcasts reach; a message-only window would
  // miss them. A repeated call reuses the window.
  if (!m_hWnd && !CreateEx(0, nullptr, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr)) return false;
  data.cbSize = sizeof data;
  data.hWnd = m_hWnd;
  data.uID = 0x83;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_APP + 2;
  data.hIcon = icon;
  wcsncpy(data.szTip, L"Pressbridge", 127);
  data.szTip[127] = 0;
  // Kept apart because removeIcon zeroes data.uFlags, while addAgain needs the full set.
  creationFlags = data.uFlags;
  hidden = 0;
  const bool added = Shell_NotifyIconW(NIM_ADD, &data);
  // A failed add sets all three flags, so addAgain may try once more when a taskbar appears.
  removed = hidden = addPending = added ? 0 : 1;
  return added;
}

bool CSystemTray::removeIcon() {
  // Cancels a pending retry as well, so a later taskbar does not bring the icon back.
  addPending = 0;
  if (available && !removed) {
    data.uFlags = 0;
    if (Shell_NotifyIconW(NIM_DELETE, &data)) hidden = removed = 1;
  }
  return removed || !available;
}

bool CSystemTray::showNotice(const std::wstring& title, const std::wstring& text) {
  PB_LOG(pressbridge::log::warning, "CSystemTray::showNotice", "%s: %s", pressbridge::toUTF8(title.c_str()).c_str(),
         pressbridge::toUTF8(text.c_str()).c_str());
  if (!available || removed) return false;
  // Works on a copy with only NIF_INFO set, so the stored data keeps the flags and tip for adding
  // the icon again.
  NOTIFYICONDATAW balloon = data;
  balloon.uFlags = NIF_INFO;
  // wcsncpy writes no terminator when it fills its limit, so the last element is set by hand. A
  // title of 100 characters is cut to 63.
  wcsncpy(balloon.szInfoTitle, title.c_str(), 63);
  balloon.szInfoTitle[63] = 0;
  wcsncpy(balloon.szInfo, text.c_str(), 255);
  balloon.szInfo[255] = 0;
  balloon.dwInfoFlags = NIIF_ERROR;
  balloon.uTimeout = 0;
  if (!Shell_NotifyIconW(NIM_MODIFY, &balloon)) return false;
  shown.push_back(notice{balloon.szInfoTitle, balloon.szInfo});
  if (shown.size() > maxNotices) shown.erase(shown.begin());
  return true;
}

void CSystemTray::addAgain() {
  // The program removed it on purpose: it stays away.
  if (!available || (removed && !addPending)) return;
  data.uFlags = creationFlags;
  // Adding fails if the same window and id are still registered, so a leftover is deleted first.
  // The result is ignored because a new taskbar has nothing to delete.
  Shell_NotifyIconW(NIM_DELETE, &data);
  const bool added = Shell_NotifyIconW(NIM_ADD, &data);
  hidden = removed = added ? 0 : 1;
  addPending = added ? 0 : 1;
}

LRESULT CSystemTray::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP + 2) return onTrayNotification(wParam, lParam);
  if (message == taskbarCreated || (message == WM_SETTINGCHANGE && wParam == 47)) {
    addAgain();
    return 0;
  }
  return CWnd::WindowProc(message, wParam, lParam);
}

int CSystemTray::onTrayNotification(WPARAM id, LPARAM message) {
  if (id != 0x83) return 0;
  CWnd* to = target;
  if (!to && AfxGetApp()) to = AfxGetApp()->m_pMainWnd;
  if (!to || !to->m_hWnd) return 0;
  switch (LOWORD(message)) {
    case WM_RBUTTONUP: {
      HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(IDR_TRAYMENU));
      if (!menu) return 0;
      HMENU popup = GetSubMenu(menu, 0);
      if (!popup) {
        DestroyMenu(menu);
        return 0;
      }
      SetMenuDefaultItem(popup, defaultItem, TRUE);
      POINT at;
      GetCursorPos(&at);
      // The owner must be in the foreground, or the menu would not close on a click elsewhere; the
      // empty message posted afterwards completes that switch. Choices go to the target as
      // WM_COMMAND.
      to->SetForegroundWindow();
      TrackPopupMenu(popup, TPM_LEFTALIGN, at.x, at.y, 0, to->m_hWnd, nullptr);
      to->PostMessage(WM_NULL, 0, 0);
      // Destroying the loaded menu destroys its popup too.
      DestroyMenu(menu);
      break;
    }
    // Most notification areas report only the single click.
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
      to->PostMessage(WM_APP + 2, 0, 0);
      break;
    default:
      break;
  }
  return 1;
}

void CSystemTray::restoreFromTray(CWnd* window) {
  // No animation here: the window only becomes a visible top-level window.
  if (!window) return;
  SetParent(window->m_hWnd, nullptr);
  SetWindowLongW(window->m_hWnd, GWL_STYLE, window->GetStyle() | WS_VISIBLE);
  window->RedrawWindow(nullptr, nullptr, 0x587);
  window->SetActiveWindow();
  window->SetForegroundWindow();
}

bool CSystemTray::areaAvailable() {
  APPBARDATA bar{};
  bar.cbSize = sizeof bar;
  return SHAppBarMessage(ABM_GETTASKBARPOS, &bar) != 0;
}

// Falls back from the icon's own rectangle to an estimate at the taskbar's end, then to a corner
// of the work area. A bottom taskbar of 0, 1040, 1920, 1080 gives 1820, 1040, 1904, 1080.
RECT CSystemTray::trayAreaRect() {
  // The icon itself where the notification area says where it sits.
  NOTIFYICONIDENTIFIER icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = data.hWnd;
  icon.uID = data.uID;
  RECT area{};
  if (data.hWnd && Shell_NotifyIconGetRect(&icon, &area) == S_OK) return area;
  APPBARDATA bar{};
  bar.cbSize = sizeof bar;
  if (SHAppBarMessage(ABM_GETTASKBARPOS, &bar)) {
    const RECT& t = bar.rc;
    if (bar.uEdge == ABE_LEFT || bar.uEdge == ABE_RIGHT) return RECT{t.left, t.bottom - 100, t.right, t.bottom - 16};
    return RECT{t.right - 100, t.top, t.right - 16, t.bottom};
  }
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  return RECT{work.right - 150, work.bottom - 30, work.right, work.bottom};
}
