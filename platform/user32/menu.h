// The layer's menus and images, shared with the class library.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

#include <QIcon>

class QMenu;
class QMenuBar;
class QPixmap;

namespace pb::user {

struct Menu {
  struct item {
    std::wstring text;
    UINT id = 0;
    UINT flags = 0;
    HMENU popup = nullptr;
  };
  std::vector<item> items;
  int defaultItem = -1;  // a position
};

Menu* menuOf(HMENU handle);
// Adds the menu's items; a chosen item posts WM_COMMAND (or WM_SYSCOMMAND)
// to the owner, and a submenu sends WM_INITMENUPOPUP before it opens.
void fillQMenu(QMenu* target, HMENU menu, HWND owner, bool systemCommands);
// The popups of a window's menu bar.
void fillMenuBar(QMenuBar* bar, HMENU menu, HWND owner);
// An HICON is the id of a registered image.
QPixmap pixmapOf(UINT id);
// The same image as an icon: a theme's picture stays scalable.
QIcon iconOf(UINT id);

}  // namespace pb::user
