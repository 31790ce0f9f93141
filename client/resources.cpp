// The desktop program's resources: dialog templates, menus, strings and
// the two pictures, registered before the program's main function.
#include <windows.h>
#include <winres.h>
#include <afxwin.h>

#include <cmath>

#include "client/resource.h"

// The details page's template, menus, strings and pictures.
void registerGeneralPage();

namespace {

using pb::res::control;
constexpr DWORD child = WS_CHILD | WS_VISIBLE;
constexpr DWORD hidden = WS_CHILD;

// A printer with a page coming out, on a transparent ground.
std::vector<uint32_t> printerPicture(int w, int h, uint32_t body) {
  std::vector<uint32_t> px(static_cast<size_t>(w * h), 0);
  auto fill = [&](int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y < y1 && y < h; ++y)
      for (int x = x0; x < x1 && x < w; ++x) px[static_cast<size_t>(y * w + x)] = c;
  };
  fill(w * 3 / 10, h / 10, w * 7 / 10, h * 4 / 10, 0xFFFFFFFF);        // paper in
  fill(w / 10, h * 3 / 10, w * 9 / 10, h * 7 / 10, body);               // body
  fill(w * 3 / 10, h * 6 / 10, w * 7 / 10, h * 9 / 10, 0xFFF4F4F4);     // paper out
  fill(w * 3 / 10 + 1, h * 6 / 10, w * 7 / 10 - 1, h * 6 / 10 + 2, 0xFF404040);
  fill(w * 7 / 10, h * 4 / 10, w * 8 / 10, h * 5 / 10, 0xFF40C040);     // lamp
  return px;
}

struct registration {
  registration() {
    pb::res::addString(AFX_IDS_APP_TITLE, L"Pressbridge");
    pb::res::addString(IDS_ABOUTBOX, L"&About Pressbridge...");
    pb::res::addString(IDS_SOCKETS_INIT_FAILED, L"Windows sockets initialization failed.");
    pb::res::addImage(IDR_MAINFRAME, 32, 32, printerPicture(32, 32, 0xFF2D6CB5));
    pb::res::addImage(IDB_CONNECTING, 96, 96, printerPicture(96, 96, 0xFF8A8F99));

    pb::res::addDialog({IDD_ABOUTBOX, 170, 62, L"About Pressbridge", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0,
                        {{control::picture, 0xFFFF, nullptr, 14, 14, 21, 20, child, IDR_MAINFRAME},
                         {control::text, 0xFFFF, L"Pressbridge, Version 1.0", 42, 14, 114, 8},
                         {control::text, 0xFFFF, L"Copyright (C) Vantrell Software", 42, 26, 114, 8},
                         {control::button, IDOK, L"OK", 113, 41, 50, 14}}});

    pb::res::addDialog({IDD_PRESSBRIDGE_DIALOG, 585, 350, L"Pressbridge", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, IDR_MAINMENU,
                        {{control::listview, IDC_PRINTERS, nullptr, 7, 7, 190, 314, hidden},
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
                         {control::button, IDC_SAVE, L"Save", 528, 327, 50, 16, hidden}}});

    // The two pages stay bare until their contents come.
    registerGeneralPage();

    pb::res::addMenu(IDR_MAINMENU, {{L"&File", 0, {{L"&Preferences...", ID_FILE_PREFERENCES, {}}, {nullptr, 0, {}},
                                                   {L"E&xit", ID_FILE_EXIT, {}}}},
                                    {L"&Help", 0, {{L"&Contents", ID_HELP_CONTENTS, {}}, {nullptr, 0, {}},
                                                   {L"&About Pressbridge...", ID_ABOUT, {}}}}});
    pb::res::addMenu(IDR_TRAYMENU, {{L"Tray", 0, {{L"&Open Pressbridge", ID_OPEN, {}},
                                                  {L"&About Pressbridge...", ID_ABOUT, {}},
                                                  {L"&Preferences...", ID_TRAY_PREFERENCES, {}},
                                                  {nullptr, 0, {}},
                                                  {L"E&xit", ID_TRAY_EXIT, {}}}}});
  }
} registered;

}  // namespace
