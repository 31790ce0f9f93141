// The desktop program's resources: dialog templates, menus, strings and
// the pictures, registered before the program's main function.
#include <windows.h>
#include <winres.h>
#include <afxwin.h>

#include <afxcmn.h>

#include "client/resource.h"

// The details page's template, menus, strings and pictures.
void registerGeneralPage();

namespace {

using pb::res::control;
// Controls with this style are on screen as soon as their dialog is. An entry that leaves out its
// last fields takes the defaults of the control type instead.
constexpr DWORD child = WS_CHILD | WS_VISIBLE;
// Without WS_VISIBLE the control is created but stays off screen until something shows it.
constexpr DWORD hidden = WS_CHILD;

// The lists' pictures: the theme's where it names one, else our own.
void registerListPictures() {
  // A null second argument names no theme picture, so these entries use the svg file; IDI_LOCK and
  // IDI_USER ask the theme first.
  pb::res::addThemePNG(L"IDI_UNCHECKED", nullptr, L"unchecked.svg", 16, 16);
  pb::res::addThemePNG(L"IDI_CHECKED", nullptr, L"checked.svg", 16, 16);
  pb::res::addThemePNG(L"IDI_LOCK", L"dialog-password", L"lock.svg", 16, 16);
  pb::res::addThemePNG(L"IDI_USER", L"user-identity", L"user.svg", 24, 21);
  pb::res::addThemePNG(L"IDI_COLOR", nullptr, L"color.svg", 30, 28);
  pb::res::addThemePNG(L"IDI_LANDSCAPE", nullptr, L"landscape.svg", 30, 28);
  pb::res::addThemePNG(L"IDI_DUPLEX", nullptr, L"duplex.svg", 30, 28);
  pb::res::addThemePNG(L"IDI_PAPER", nullptr, L"paper.svg", 30, 28);
}

// The constructor does all the work, and the one static object below runs it before main. An
// exception thrown in here could not be caught by main and would end the program, and nothing here
// may count on state that main sets up.
struct registration {
  registration() {
    // MFC itself looks up the application's name under this id, so the id has to stay MFC's own.
    pb::res::addString(AFX_IDS_APP_TITLE, L"Pressbridge");
    pb::res::addString(IDS_ABOUTBOX, L"&About Pressbridge...");
    pb::res::addString(IDS_SOCKETS_INIT_FAILED, L"Windows sockets initialization failed.");
    // One picture goes in under two ids at two sizes: the About box below draws the 32 by 32 one,
    // the main dialog the 96 by 96 one while it connects.
    pb::res::addThemeImage(IDR_MAINFRAME, L"printer-network", L"pressbridge.svg", 32, 32);
    pb::res::addThemeImage(IDB_CONNECTING, L"printer-network", L"pressbridge.svg", 96, 96);
    pb::res::addThemeImage(IDI_PREFERENCES, L"preferences-system", L"preferences.svg", 32, 32);
    // The owner-drawn lists.
    registerListPictures();
    pb::res::addString(IDS_FEATURES, L"FEATURES");
    pb::res::addString(IDS_PAPER, L"PAPER");
    pb::res::addString(IDS_COLOR, L"Color");
    pb::res::addString(IDS_LANDSCAPE, L"Landscape");
    pb::res::addString(IDS_DUPLEX, L"Duplex");

    // Positions and sizes are in dialog units, which scale with the font. The OK button ends at
    // 113 + 50 = 163 across and 41 + 14 = 55 down, which leaves a margin of 7 in 170 by 62. The id
    // 0xFFFF is for controls that no code needs to look up.
    pb::res::addDialog({IDD_ABOUTBOX, 170, 62, L"About Pressbridge", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0,
                        {{control::picture, 0xFFFF, nullptr, 14, 14, 21, 20, child, IDR_MAINFRAME},
                         {control::text, 0xFFFF, L"Pressbridge, Version 1.0", 42, 14, 114, 8},
                         {control::text, 0xFFFF, L"Copyright (C) Vantrell Software", 42, 26, 114, 8},
                         {control::button, IDOK, L"OK", 113, 41, 50, 14}}});

    // One template holds two views. The background, picture, text and progress bar are visible at
    // the start; the lists, buttons and notice start hidden. Edit and Save share the place 528,
    // 327, so only one of them can be shown at a time. The bottom row is packed with gaps of 4:
    // the notice ends at 242 + 228 = 470, Cancel runs from 474 to 524, and Save starts at 528.
    // Widening one means moving its neighbours.
    pb::res::addDialog({IDD_PRESSBRIDGE_DIALOG, 585, 350, L"Pressbridge", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, IDR_MAINMENU,
                        {{control::listview, IDC_PRINTERS, nullptr, 7, 7, 190, 314, hidden | LVS_OWNERDRAWFIXED},
                         {control::frame, IDC_SHEETFRAME, nullptr, 204, 7, 374, 314, hidden},
                         {control::frame, IDC_BACKGROUND, nullptr, 7, 7, 571, 336, child},
                         {control::picture, IDC_PICTURE, nullptr, 252, 110, 80, 70, child, IDB_CONNECTING},
                         {control::text, IDC_CONNECTING, L"Connecting to Pressbridge Service...", 212, 190, 160, 10, child},
                         {control::progress, IDC_PROGRESS, nullptr, 212, 204, 160, 10, child},
                         {control::button, IDC_ADDPRINTER, L"+", 7, 327, 16, 16, hidden},
                         {control::button, IDC_REMOVEPRINTER, L"-", 25, 327, 16, 16, hidden},
                         {control::button, IDC_ADDUSER, L"+", 204, 327, 16, 16, hidden},
                         {control::button, IDC_REMOVEUSER, L"-", 222, 327, 16, 16, hidden},
                         {control::button, IDC_EDIT, L"Edit", 528, 327, 50, 16, hidden},
                         {control::button, IDC_CANCELEDIT, L"Cancel", 474, 327, 50, 16, hidden},
                         {control::button, IDC_SAVE, L"Save", 528, 327, 50, 16, hidden},
                         // Why the service did not take a change, beside the buttons.
                         {control::text, IDC_NOTICE, L"", 242, 329, 228, 12, hidden}}});

    // The two pages stay bare until their contents come.
    registerGeneralPage();

    // An entry with children is a popup and has id 0, one with an id and no children is a command,
    // and a null text makes a separator. The main dialog names this menu by its id.
    pb::res::addMenu(IDR_MAINMENU, {{L"&File", 0, {{L"&Preferences...", ID_FILE_PREFERENCES, {}}, {nullptr, 0, {}},
                                                   {L"E&xit", ID_FILE_EXIT, {}}}},
                                    {L"&Help", 0, {{L"&Contents", ID_HELP_CONTENTS, {}}, {nullptr, 0, {}},
                                                   {L"&About Pressbridge...", ID_ABOUT, {}}}}});
    // A popup has to hang under a top-level entry, so "Tray" only carries the others. ID_ABOUT is
    // the same command as in the main menu, while Preferences and Exit have ids of their own here.
    pb::res::addMenu(IDR_TRAYMENU, {{L"Tray", 0, {{L"&Open Pressbridge", ID_OPEN, {}},
                                                  {L"&About Pressbridge...", ID_ABOUT, {}},
                                                  {L"&Preferences...", ID_TRAY_PREFERENCES, {}},
                                                  {nullptr, 0, {}},
                                                  {L"E&xit", ID_TRAY_EXIT, {}}}}});
  }
} registered;

}  // namespace
