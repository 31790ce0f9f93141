// The details page's template (dialog 138), its three menus, its strings
// and its two pictures: the program's printer and the desktop computer.
#include <windows.h>
#include <winres.h>

#include "client/resource.h"

namespace {

using pb::res::control;
// Describes the details page as data and hands it to pb::res: the strings, two themed pictures,
// three menus and the dialog template. Other code refers to these entries by their identifiers, so
// an identifier and its entry have to change together. Each value on the page has a text to read
// and, in the same place, a hidden edit field or button for changing it.
constexpr DWORD shown = WS_CHILD | WS_VISIBLE;
constexpr DWORD hidden = WS_CHILD;

}  // namespace

void registerGeneralPage() {
  pb::res::addString(IDS_DEFAULT, L"Default");
  pb::res::addString(IDS_REFUSED_PRINTERS, L"Only administrators of this computer can change its printers.");
  pb::res::addString(IDS_REFUSED_SETTINGS, L"Only administrators of this computer can change these settings.");
  // OnRemovePrinterButton uses this text as a swprintf format with one string argument, the shown
  // name, so a new wording must keep exactly one %s.
  pb::res::addString(IDS_REMOVE_PRINTER, L"Remove \"%s\"? It has received documents.");
  pb::res::addString(IDS_ACTION, L"Action:");
  pb::res::addString(IDS_PRINT, L"Print:");
  pb::res::addString(IDS_OPENWITH_LABEL, L"Open With:");
  pb::res::addString(IDS_NOTHING, L"Nothing");
  pb::res::addString(IDS_OPENWITH, L"Open With");
  pb::res::addThemeImage(IDI_PRESSBRIDGE, L"printer", L"printer.svg", 48, 48);
  pb::res::addThemeImage(IDI_PC, L"computer", L"computer.svg", 48, 48);
  // The single outer entry is the popup; the choices and their command identifiers are nested
  // inside it.
  pb::res::addMenu(IDR_FOLDERMENU, {{L"Folder", 0, {{L"Default", ID_FOLDER_DEFAULT, {}}, {nullptr, 0, {}},
                                                    {L"Other...", ID_FOLDER_OTHER, {}}}}});
  pb::res::addMenu(IDR_ACTIONMENU, {{L"Action", 0, {{L"Nothing", ID_ACTION_NOTHING, {}},
                                                    {L"Open With", ID_ACTION_OPENWITH, {}}}}});
  pb::res::addMenu(IDR_PROGRAMMENU, {{L"Program", 0, {{L"Default", ID_PROGRAM_DEFAULT, {}}, {nullptr, 0, {}},
                                                      {L"Other...", ID_PROGRAM_OTHER, {}}}}});
  // Positions are in dialog units, and the paired controls overlap on purpose: the name's text
  // covers 12 to 21 from the top, its edit field 9 to 22. The two action buttons share one row,
  // 110 to 200 and 204 to 360, and so end at the same right edge as the 250 wide fields (110 +
  // 250). Moving one control of a pair means moving the other.
  pb::res::addDialog({IDD_GENERAL, 374, 300, L"General", L"MS Shell Dlg", 8, WS_CHILD, 0,
                      {{control::picture, IDC_GENERAL_ICON, nullptr, 12, 10, 34, 32, shown, IDR_MAINFRAME},
                       {control::text, IDC_GENERAL_NAMELABEL, L"Name:", 56, 12, 50, 9},
                       {control::text, IDC_GENERAL_NAME, nullptr, 110, 12, 250, 9},
                       {control::edit, IDC_GENERAL_NAMEEDIT, nullptr, 110, 9, 250, 13, hidden},
                       {control::text, IDC_GENERAL_LOCATIONLABEL, L"Location:", 56, 28, 50, 9},
                       {control::text, IDC_GENERAL_LOCATION, nullptr, 110, 28, 250, 9},
                       {control::edit, IDC_GENERAL_LOCATIONEDIT, nullptr, 110, 25, 250, 13, hidden},
                       {control::text, IDC_GENERAL_FOLDERLABEL, L"Folder:", 56, 44, 50, 9},
                       {control::text, IDC_GENERAL_FOLDER, nullptr, 110, 44, 250, 9},
                       {control::button, IDC_GENERAL_FOLDERBUTTON, nullptr, 110, 41, 250, 14, hidden},
                       {control::text, IDC_GENERAL_ACTIONLABEL, L"Action:", 56, 60, 50, 9},
                       {control::text, IDC_GENERAL_ACTION, nullptr, 110, 60, 250, 9},
                       {control::button, IDC_GENERAL_ACTIONBUTTON, nullptr, 110, 57, 90, 14, hidden},
                       {control::button, IDC_GENERAL_PROGRAMBUTTON, nullptr, 204, 57, 156, 14, hidden},
                       {control::listview, IDC_GENERAL_ATTRIBUTES, nullptr, 12, 80, 350, 210, shown}}});
}
