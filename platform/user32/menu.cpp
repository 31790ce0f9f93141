// Menus are trees of our own, turned into Qt menus only while shown, so a
// program can build and inspect them without a display.
#include <windows.h>
#include <winres.h>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>

#include <map>
#include <memory>
#include <string>

#include "kernel32/text.h"
#include "user32/menu.h"
#include "user32/theme_icons.h"
#include "user32/window.h"

namespace pb::res {
namespace {
// The tables are built at first use, so a registration made during static initialisation finds its
// map ready whatever the order of the source files.
std::map<UINT, dialog>& dialogs() {
  static std::map<UINT, dialog> d;
  return d;
}
std::map<UINT, std::vector<menuItem>>& menus() {
  static std::map<UINT, std::vector<menuItem>> m;
  return m;
}
std::map<UINT, std::wstring>& strings() {
  static std::map<UINT, std::wstring> s;
  return s;
}
std::map<UINT, pb::user::image>& images() {
  static std::map<UINT, pb::user::image> i;
  return i;
}
}  // namespace

void addDialog(const dialog& d) { dialogs()[d.id] = d; }
void addMenu(UINT id, const std::vector<menuItem>& items) { menus()[id] = items; }
void addString(UINT id, const wchar_t* text) { strings()[id] = text; }
void addImage(UINT id, int width, int height, std::vector<uint32_t> argb) {
  images()[id] = pb::user::image{width, height, std::move(argb)};
}
// Run-time ids start at 0x40000000, the bound DestroyIcon tests before it removes an image. The
// counter moves past each id it hands out, so after 0x40000000 is removed the next image still
// gets 0x40000001 and an old handle does not name a new picture.
UINT addRuntimeImage(int width, int height, std::vector<uint32_t> argb) {
  static UINT next = 0x40000000;
  while (images().count(next)) ++next;
  images()[next] = pb::user::image{width, height, std::move(argb)};
  return next++;
}
void removeImage(UINT id) { images().erase(id); }
void addThemeImage(UINT id, const wchar_t* themeName, const wchar_t* file, int width, int height) {
  images()[id] = pb::user::image{width, height, {}, themeName ? themeName : L"", file ? file : L""};
}
// The pointer leads into the map's own node: adding other ids leaves it valid, and registering the
// same id again overwrites what it points to.
const dialog* findDialog(UINT id) {
  auto f = dialogs().find(id);
  return f == dialogs().end() ? nullptr : &f->second;
}
const std::vector<menuItem>* findMenu(UINT id) {
  auto f = menus().find(id);
  return f == menus().end() ? nullptr : &f->second;
}
const wchar_t* findString(UINT id) {
  auto f = strings().find(id);
  return f == strings().end() ? nullptr : f->second.c_str();
}
}  // namespace pb::res

namespace pb::user {

// The result stays valid until removeImage erases this id, so use it at once and don't store it.
const image* findImage(UINT id) {
  auto f = pb::res::images().find(id);
  return f == pb::res::images().end() ? nullptr : &f->second;
}

// A themed image is drawn anew for the application's pixel ratio, while a pixel image is converted
// as stored. An unknown id gives a null pixmap.
QPixmap pixmapOf(UINT id) {
  const image* i = findImage(id);
  if (i && (!i->theme.empty() || !i->file.empty())) {
    const qreal scale = qApp ? qApp->devicePixelRatio() : 1.0;
    return QPixmap::fromImage(themeImage(i->theme, i->file, i->width, i->height, scale));
  }
  // The pixel count must match the size, or QImage would read past the vector: a 16 x 16 image
  // needs exactly 256 values.
  if (!i || i->argb.size() != static_cast<size_t>(i->width * i->height)) return QPixmap();
  QImage picture(reinterpret_cast<const uchar*>(i->argb.data()), i->width, i->height, i->width * 4,
                 QImage::Format_ARGB32);
  // The QImage only borrows the stored pixels, so copy() gives the pixmap's source memory of its
  // own, independent of a later removeImage.
  return QPixmap::fromImage(picture.copy());
}

QIcon iconOf(UINT id) {
  const image* i = findImage(id);
  if (i && (!i->theme.empty() || !i->file.empty())) return themeIcon(i->theme, i->file);
  const QPixmap picture = pixmapOf(id);
  return picture.isNull() ? QIcon() : QIcon(picture);
}

// A menu handle is the Menu's address itself. Null gives null, but a handle already destroyed
// can't be recognised.
Menu* menuOf(HMENU handle) { return reinterpret_cast<Menu*>(handle); }

namespace {
// Makes a fresh tree from the resource, calling itself for each nested popup. An item without text
// becomes a separator, and one with children a popup. The caller owns the result and frees the
// whole tree with DestroyMenu.
HMENU build(const std::vector<pb::res::menuItem>& items) {
  auto* m = new Menu();
  for (const auto& i : items) {
    Menu::item entry;
    if (!i.text) {
      entry.flags = MF_SEPARATOR;
    } else {
      entry.text = i.text;
      entry.id = i.id;
      if (!i.popup.empty()) {
        entry.flags = MF_POPUP;
        entry.popup = build(i.popup);
      }
    }
    m->items.push_back(entry);
  }
  return reinterpret_cast<HMENU>(m);
}

// "&Open" -> "&Open" for Qt as well; "\t" keeps only the text.
QString label(const std::wstring& text) {
  QString t = QString::fromStdWString(text);
  int tab = t.indexOf('\t');
  return tab >= 0 ? t.left(tab) : t;
}
}  // namespace

// Submenus are added empty and filled by their aboutToShow handler, one level at each opening. The
// handlers keep the HMENU, so the menu tree must outlive the QMenu.
void fillQMenu(QMenu* target, HMENU handle, HWND owner, bool systemCommands) {
  Menu* m = menuOf(handle);
  if (!m) return;
  for (size_t pos = 0; pos < m->items.size(); ++pos) {
    const Menu::item& i = m->items[pos];
    if (i.flags & MF_SEPARATOR) {
      target->addSeparator();
      continue;
    }
    if (i.flags & MF_POPUP) {
      QMenu* sub = target->addMenu(label(i.text));
      HMENU popup = i.popup;
      QObject::connect(sub, &QMenu::aboutToShow, [sub, popup, owner, systemCommands] {
        // Sent, not posted, so the owner has finished greying or changing items before they are
        // read below. Clearing first keeps a second opening from doubling the entries.
        SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup), 0);
        sub->clear();
        fillQMenu(sub, popup, owner, systemCommands);
      });
      continue;
    }
    QAction* action = target->addAction(label(i.text));
    // TrackPopupMenu reads the id back from here when the caller wants the choice returned.
    action->setData(static_cast<uint>(i.id));
    action->setEnabled(!(i.flags & MF_GRAYED));
    // The default is a position that counts separators: in Open, separator, Exit, the last item is
    // 2.
    if (static_cast<int>(pos) == m->defaultItem) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
    }
    UINT id = i.id;
    QObject::connect(action, &QAction::triggered, [owner, id, systemCommands] {
      // Posting lets the owner's procedure run later from the event loop, not inside Qt's
      // triggered signal.
      PostMessageW(owner, systemCommands ? WM_SYSCOMMAND : WM_COMMAND, id, 0);
    });
  }
}

// Only popups appear in the bar; plain commands at the top level are passed over.
void fillMenuBar(QMenuBar* bar, HMENU handle, HWND owner) {
  Menu* m = menuOf(handle);
  if (!m || !bar) return;
  for (const Menu::item& i : m->items) {
    if (!(i.flags & MF_POPUP)) continue;
    QMenu* sub = bar->addMenu(label(i.text));
    HMENU popup = i.popup;
    QObject::connect(sub, &QMenu::aboutToShow, [sub, popup, owner] {
      SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup), 0);
      sub->clear();
      fillQMenu(sub, popup, owner, false);
    });
    // Filled once now, so the menu has its actions before it is first opened; the handler above
    // rebuilds them at each opening.
    fillQMenu(sub, popup, owner, false);
  }
}

}  // namespace pb::user

using pb::user::Menu;
using pb::user::menuOf;

// The name is a numeric resource id carried in a pointer. Each call builds a separate tree, so
// changes to one loaded menu don't show in another.
HMENU LoadMenuW(HINSTANCE, LPCWSTR name) {
  const auto* items = pb::res::findMenu(static_cast<UINT>(reinterpret_cast<uintptr_t>(name)));
  if (!items) {
    SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
  }
  return pb::user::build(*items);
}

// Gives null for an item that is no popup. The submenu still belongs to its parent, whose
// DestroyMenu frees it.
HMENU GetSubMenu(HMENU menu, int position) {
  Menu* m = menuOf(menu);
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return nullptr;
  return m->items[position].popup;
}

// Made empty at the first request and kept with the window, which owns it: destroyWindow frees it.
HMENU GetSystemMenu(HWND window, BOOL) {
  pb::user::Window* w = pb::user::find(window);
  if (!w || !(w->style & WS_SYSMENU)) return nullptr;
  if (!w->systemMenu) w->systemMenu = reinterpret_cast<HMENU>(new Menu());
  return w->systemMenu;
}

// With MF_POPUP the id argument is a submenu's handle, and the submenu then belongs to this menu.
// It must not be added to a second one, as DestroyMenu would free it twice.
BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
  Menu* m = menuOf(menu);
  if (!m) return FALSE;
  Menu::item entry;
  entry.flags = flags;
  if (flags & MF_POPUP)
    entry.popup = reinterpret_cast<HMENU>(id);
  else
    entry.id = static_cast<UINT>(id);
  if (text && !(flags & MF_SEPARATOR)) entry.text = text;
  m->items.push_back(entry);
  return TRUE;
}

// Either way of naming the item ends as a stored position, and -1 clears it. A failed search
// leaves the earlier default in place.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
  Menu* m = menuOf(menu);
  if (!m) return FALSE;
  if (item == static_cast<UINT>(-1)) {
    m->defaultItem = -1;
    return TRUE;
  }
  if (byPosition) {
    if (item >= m->items.size()) return FALSE;
    m->defaultItem = static_cast<int>(item);
    return TRUE;
  }
  for (size_t i = 0; i < m->items.size(); ++i)
    if (m->items[i].id == item && !(m->items[i].flags & (MF_SEPARATOR | MF_POPUP))) {
      m->defaultItem = static_cast<int>(i);
      return TRUE;
    }
  return FALSE;
}

// Returns -1 as an unsigned value when there is no default, so compare with that and not with
// zero.
UINT GetMenuDefaultItem(HMENU menu, UINT byPosition, UINT) {
  Menu* m = menuOf(menu);
  if (!m || m->defaultItem < 0) return static_cast<UINT>(-1);
  return byPosition ? static_cast<UINT>(m->defaultItem) : m->items[m->defaultItem].id;
}

int GetMenuItemCount(HMENU menu) {
  Menu* m = menuOf(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

// A popup has no command id and gives -1, like a bad position.
UINT GetMenuItemID(HMENU menu, int position) {
  Menu* m = menuOf(menu);
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return static_cast<UINT>(-1);
  const auto& i = m->items[position];
  if (i.flags & MF_POPUP) return static_cast<UINT>(-1);
  return i.id;
}

namespace {
// Finds an item for the text and enable calls, by position or by id as the flags say. By id,
// popups and separators are skipped because their id field may hold 0 or a leftover value, and
// only this level is searched. The pointer is good until an item is appended.
Menu::item* locate(HMENU menu, UINT item, UINT flags) {
  Menu* m = menuOf(menu);
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
  for (auto& i : m->items)
    if (i.id == item && !(i.flags & (MF_POPUP | MF_SEPARATOR))) return &i;
  return nullptr;
}
}  // namespace

int GetMenuStringW(HMENU menu, UINT item, LPWSTR text, int size, UINT flags) {
  Menu::item* i = locate(menu, item, flags);
  if (!i) return 0;
  // Without a buffer the caller learns the full length, not counting the closing zero.
  if (!text || size <= 0) return static_cast<int>(i->text.size());
  // One place is kept for the zero: "Open" into a buffer of 3 gives "Op" and returns 2.
  size_t n = std::min<size_t>(i->text.size(), static_cast<size_t>(size - 1));
  i->text.copy(text, n);
  text[n] = 0;
  return static_cast<int>(n);
}

// The result is the earlier state, and -1 means no such item; test for -1 explicitly, because it
// also counts as true.
BOOL EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  Menu::item* i = locate(menu, item, enable);
  if (!i) return -1;
  BOOL was = (i->flags & MF_GRAYED) ? MF_GRAYED : MF_ENABLED;
  if (enable & MF_GRAYED)
    i->flags |= MF_GRAYED;
  else
    i->flags &= ~MF_GRAYED;
  return was;
}

// Frees the submenus before the menu that lists them, so a submenu's handle dies with its parent.
BOOL DestroyMenu(HMENU menu) {
  Menu* m = menuOf(menu);
  if (!m) return FALSE;
  for (auto& i : m->items)
    if (i.flags & MF_POPUP) DestroyMenu(i.popup);
  delete m;
  return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (!menuOf(menu) || !pb::user::find(owner)) return FALSE;
  // The owner adjusts the menu before fillQMenu reads it; afterwards the actions are fixed copies.
  SendMessageW(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), 0);
  QMenu popup;
  popup.setObjectName("pbPopupMenu");
  pb::user::fillQMenu(&popup, menu, owner, false);
  if (flags & TPM_RETURNCMD) {
    // Cuts this level's actions from their handlers, so a choice is returned and not posted as
    // WM_COMMAND as well.
    for (QAction* a : popup.actions()) a->disconnect();
    QAction* chosen = popup.exec(QPoint(x, y));
    // Zero means the menu was dismissed.
    return chosen ? static_cast<BOOL>(chosen->data().toUInt()) : 0;
  }
  // The chosen command is posted by the action.
  popup.exec(QPoint(x, y));
  return TRUE;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  QMessageBox box(QApplication::activeWindow());
  box.setText(QString::fromStdWString(text ? text : L""));
  box.setWindowTitle(QString::fromStdWString(caption ? caption : L"Error"));
  // The type packs the icon in bits 4 to 7 and the buttons in bits 0 to 3: MB_YESNO |
  // MB_ICONWARNING is 0x34, giving 0x30 here and 4 below.
  switch (type & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  const UINT buttons = type & 0x0F;
  if (buttons == MB_OKCANCEL)
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  else if (buttons == MB_YESNO)
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  else
    box.setStandardButtons(QMessageBox::Ok);
  // Its own modal loop among the layer's, so that WM_QUIT ends it too.
  HWND handle = pb::user::createWindow(&box, nullptr, owner, WS_POPUP);
  QObject::connect(&box, &QMessageBox::finished, [handle](int) { pb::user::endModal(handle, 0); });
  box.setModal(true);
  box.show();
  const int ended = pb::user::runModal(handle);
  QAbstractButton* clicked = box.clickedButton();
  // This removes only the table entry; the box itself is a local and goes at return, so its
  // clicked button can still be read.
  pb::user::destroyWindow(handle);
  // When quitting ended the loop or no button was clicked, the answer is the cautious one: No for
  // Yes/No, Cancel for OK/Cancel, and OK where it is the only button.
  if (ended < 0 || !clicked) return buttons == MB_OK ? IDOK : (buttons == MB_YESNO ? IDNO : IDCANCEL);
  switch (box.standardButton(clicked)) {
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDOK;
  }
}

// The handle is the id itself, so nothing is allocated and two loads of one icon give equal
// handles.
HICON LoadIconW(HINSTANCE, LPCWSTR name) {
  UINT id = static_cast<UINT>(reinterpret_cast<uintptr_t>(name));
  if (!pb::user::findImage(id)) return nullptr;
  return reinterpret_cast<HICON>(static_cast<uintptr_t>(id));
}
