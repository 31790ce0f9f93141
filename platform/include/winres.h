// The program's resources (dialog templates, menus, strings, images),
// registered at start-up by the program's resource file in place of a
// compiled resource script.
#pragma once
#include <windef.h>
#include <cstdint>
#include <vector>

namespace pb::res {

// Kinds of dialog controls.
enum class control { text, frame, picture, progress, button, listview, edit, checkbox, tabs };

struct item {
  control kind;
  UINT id;
  const wchar_t* text;  // a picture names its image with `image`
  short x, y, cx, cy;   // dialog units
  DWORD style = 0x50000000;  // WS_CHILD | WS_VISIBLE
  UINT image = 0;
};

struct dialog {
  UINT id;
  short cx, cy;  // dialog units
  const wchar_t* caption;
  const wchar_t* font;  // "MS Shell Dlg" is the default sans font
  int pointSize;
  DWORD style;  // WS_VISIBLE shows it when its modal loop starts; WS_CHILD makes a page
  UINT menu;    // 0 for none
  std::vector<item> items;
};

struct menuItem {
  const wchar_t* text;  // null for a separator
  UINT id;
  std::vector<menuItem> popup;
};

void addDialog(const dialog& d);
void addMenu(UINT id, const std::vector<menuItem>& items);
void addString(UINT id, const wchar_t* text);
// ARGB pixels, row by row; icons and bitmaps alike.
void addImage(UINT id, int width, int height, std::vector<uint32_t> argb);

// Resources of type "PNG" by name: the file's bytes, or a drawing encoded
// as PNG when it is first found.
void addPNG(const wchar_t* name, std::vector<BYTE> bytes);
void addPNG(const wchar_t* name, int width, int height, std::vector<uint32_t> argb);
// An image registered at run time under a fresh id (above every
// resource's); removeImage forgets it.
UINT addRuntimeImage(int width, int height, std::vector<uint32_t> argb);
void removeImage(UINT id);
// An icon or PNG picture from the desktop's icon theme by its freedesktop
// name, else from the program's own SVG file (in "icons" beside the program,
// or in share/pressbridge/icons beside its bin folder once installed); drawn
// at the given size in logical pixels when first used. An image, unlike a
// PNG resource, is drawn sharp at the screen's scale.
void addThemeImage(UINT id, const wchar_t* themeName, const wchar_t* file, int width, int height);
void addThemePNG(const wchar_t* name, const wchar_t* themeName, const wchar_t* file, int width, int height);

const dialog* findDialog(UINT id);
const std::vector<menuItem>* findMenu(UINT id);
const wchar_t* findString(UINT id);  // null when missing

}  // namespace pb::res
