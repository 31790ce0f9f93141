// The desktop program's resources: dialog templates, menus, strings and
// the two pictures, registered before the program's main function.
#include <windows.h>
#include <winres.h>
#include <afxwin.h>

#include <afxcmn.h>

#include <algorithm>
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

// The lists' pictures: boxes, lock, person, features and paper.
struct canvas {
  canvas(int w, int h) : w(w), h(h), px(static_cast<size_t>(w * h), 0) {}
  void fill(int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = std::max(0, y0); y < y1 && y < h; ++y)
      for (int x = std::max(0, x0); x < x1 && x < w; ++x) px[static_cast<size_t>(y * w + x)] = c;
  }
  void frame(int x0, int y0, int x1, int y1, uint32_t c) {
    fill(x0, y0, x1, y0 + 1, c), fill(x0, y1 - 1, x1, y1, c), fill(x0, y0, x0 + 1, y1, c), fill(x1 - 1, y0, x1, y1, c);
  }
  void disc(double cx, double cy, double r, uint32_t c) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy) <= r * r) px[static_cast<size_t>(y * w + x)] = c;
  }
  int w, h;
  std::vector<uint32_t> px;
};

void registerListPictures() {
  const uint32_t edge = 0xFF8A8A8A, blue = 0xFF3674DF, paperWhite = 0xFFFFFFFF, ink = 0xFF505050;
  canvas box(16, 16);
  box.fill(1, 1, 15, 15, paperWhite);
  box.frame(1, 1, 15, 15, edge);
  pb::res::addPNG(L"IDI_UNCHECKED", 16, 16, box.px);
  canvas tick = box;
  for (int i = 0; i < 3; ++i) tick.fill(4 + i, 7 + i, 6 + i, 9 + i, blue);
  for (int i = 0; i < 6; ++i) tick.fill(7 + i, 9 - i, 9 + i, 11 - i, blue);
  pb::res::addPNG(L"IDI_CHECKED", 16, 16, tick.px);
  canvas lock(16, 16);
  lock.frame(4, 1, 12, 9, 0xFF6B6B6B);
  lock.frame(5, 2, 11, 9, 0xFF6B6B6B);
  lock.fill(2, 7, 14, 15, 0xFFD9A520);
  lock.fill(7, 9, 9, 13, 0xFF5A4200);
  pb::res::addPNG(L"IDI_LOCK", 16, 16, lock.px);
  canvas user(24, 21);
  user.disc(12, 6, 5, 0xFF6F8FB8);
  user.disc(12, 21, 9, 0xFF6F8FB8);
  pb::res::addPNG(L"IDI_USER", 24, 21, user.px);
  canvas colour(30, 28);
  colour.disc(11, 10, 7, 0xFFE04040);
  colour.disc(19, 10, 7, 0xFF40B040);
  colour.disc(15, 18, 7, 0xFF4060E0);
  pb::res::addPNG(L"IDI_COLOR", 30, 28, colour.px);
  canvas wide(30, 28);
  wide.fill(3, 7, 27, 22, paperWhite);
  wide.frame(3, 7, 27, 22, ink);
  for (int y = 11; y < 19; y += 3) wide.fill(6, y, 24, y + 1, edge);
  pb::res::addPNG(L"IDI_LANDSCAPE", 30, 28, wide.px);
  canvas twoSided(30, 28);
  twoSided.fill(10, 2, 26, 24, 0xFFE8E8E8);
  twoSided.frame(10, 2, 26, 24, ink);
  twoSided.fill(4, 5, 20, 27, paperWhite);
  twoSided.frame(4, 5, 20, 27, ink);
  pb::res::addPNG(L"IDI_DUPLEX", 30, 28, twoSided.px);
  canvas sheet(30, 28);
  sheet.fill(7, 2, 23, 26, paperWhite);
  sheet.frame(7, 2, 23, 26, ink);
  for (int y = 7; y < 22; y += 4) sheet.fill(10, y, 20, y + 1, edge);
  pb::res::addPNG(L"IDI_PAPER", 30, 28, sheet.px);
}

struct registration {
  registration() {
    pb::res::addString(AFX_IDS_APP_TITLE, L"Pressbridge");
    pb::res::addString(IDS_ABOUTBOX, L"&About Pressbridge...");
    pb::res::addString(IDS_SOCKETS_INIT_FAILED, L"Windows sockets initialization failed.");
    pb::res::addImage(IDR_MAINFRAME, 32, 32, printerPicture(32, 32, 0xFF2D6CB5));
    pb::res::addImage(IDB_CONNECTING, 96, 96, printerPicture(96, 96, 0xFF8A8F99));
    // The owner-drawn lists.
    registerListPictures();
    pb::res::addString(IDS_FEATURES, L"FEATURES");
    pb::res::addString(IDS_PAPER, L"PAPER");
    pb::res::addString(IDS_COLOR, L"Color");
    pb::res::addString(IDS_LANDSCAPE, L"Landscape");
    pb::res::addString(IDS_DUPLEX, L"Duplex");

    pb::res::addDialog({IDD_ABOUTBOX, 170, 62, L"About Pressbridge", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0,
                        {{control::picture, 0xFFFF, nullptr, 14, 14, 21, 20, child, IDR_MAINFRAME},
                         {control::text, 0xFFFF, L"Pressbridge, Version 1.0", 42, 14, 114, 8},
                         {control::text, 0xFFFF, L"Copyright (C) Vantrell Software", 42, 26, 114, 8},
                         {control::button, IDOK, L"OK", 113, 41, 50, 14}}});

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
