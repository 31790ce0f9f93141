// The icons that Shell_NotifyIconW added, by window and id, so that tests
// can click them where no notification area runs.
#pragma once
#include <windows.h>
#include <map>
#include <utility>

class QSystemTrayIcon;

namespace pb::shell {
std::map<std::pair<HWND, UINT>, QSystemTrayIcon*>& trayIcons();
}
