// The program's icon in the notification area: a hidden window of its own
// receives the icon's clicks and passes them to the main window.
#pragma once
#include <afxwin.h>

#include <string>
#include <vector>

class CSystemTray : public CWnd {
 public:
  CSystemTray();
  ~CSystemTray() override;
  bool create(HICON icon);
  bool removeIcon();
  int onTrayNotification(WPARAM id, LPARAM message);
  void restoreFromTray(CWnd* window);
  RECT trayAreaRect();
  // Whether the desktop shows a notification area now.
  bool areaAvailable();
  void setTarget(CWnd* window) { target = window; }
  // A balloon from the icon that tells the user of a failure; false when
  // no icon shows it (it is logged all the same).
  bool showNotice(const std::wstring& title, const std::wstring& text);
  // The notices shown, the latest last (at most maxNotices).
  struct notice {
    std::wstring title, text;
  };
  std::vector<notice> shown;
  static constexpr size_t maxNotices = 32;
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  NOTIFYICONDATAW data;
  int available = 0;
  int hidden = 1;
  int removed = 1;
  int addPending = 0;
  UINT creationFlags = 0;
  UINT defaultItem = 0;
  CWnd* target = nullptr;

  static UINT taskbarCreated;

 private:
  void addAgain();
};
