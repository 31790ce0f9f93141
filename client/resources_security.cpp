// Resources of the security page, the Add User dialog and the preferences.
#include <windows.h>
#include <winres.h>
#include <afxcmn.h>

#include "client/resource.h"

namespace {

using pb::res::control;
constexpr DWORD child = WS_CHILD | WS_VISIBLE;
// Report view, single selection, no header; owner-drawn until measured.
constexpr DWORD userList = child | LVS_OWNERDRAWFIXED;

// The unnamed namespace keeps this type and its object apart from others of the same name. The
// order in which static objects of different source files are built is not fixed, so this
// constructor must not rely on another file's resources being registered.
struct registration {
  registration() {
    pb::res::addString(IDS_LOG_ERROR, L"Error");
    pb::res::addString(IDS_LOG_WARNING, L"Warning");
    pb::res::addString(IDS_LOG_INFORMATION, L"Information");
    pb::res::addString(IDS_LOG_VERBOSE, L"Verbose");
    pb::res::addString(IDS_LOG_NONE, L"None");

    // A page to be placed inside another window: WS_CHILD, no caption, and not visible until
    // shown. Its width of 374 matches IDC_SHEETFRAME in the main dialog, so the two should change
    // together.
    pb::res::addDialog({IDD_SECURITY, 374, 300, L"Security", L"MS Shell Dlg", 8, WS_CHILD, 0,
                        {{control::text, 0xFFFF, L"Users:", 7, 7, 100, 8},
                         {control::listview, IDC_USERS, nullptr, 7, 18, 360, 275, userList}}});

    // IDC_USERS is also the list's id on the security page; an id needs to be unique only within
    // its own dialog.
    pb::res::addDialog({IDD_EDITACL, 186, 180, L"Add User", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0,
                        {{control::listview, IDC_USERS, nullptr, 7, 7, 172, 146, userList},
                         {control::button, IDOK, L"OK", 75, 159, 50, 14},
                         {control::button, IDCANCEL, L"Cancel", 129, 159, 50, 14}}});

    // The hidden frame marks the place for the pages. It measures 234 by 150, exactly the size of
    // the two page templates below, so resize all three together.
    pb::res::addDialog({IDD_PREFERENCES, 262, 206, L"Pressbridge Preferences", L"MS Shell Dlg", 8,
                        WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0,
                        {{control::frame, IDC_PREFERENCESFRAME, nullptr, 14, 14, 234, 150, WS_CHILD},
                         {control::button, IDOK, L"OK", 205, 185, 50, 14}}});

    pb::res::addDialog({IDD_PREFERENCES_GENERAL, 234, 150, L"General", L"MS Shell Dlg", 8, WS_CHILD, 0,
                        {{control::checkbox, IDC_STARTMINIMIZED, L"Start Minimized", 14, 14, 150, 10}}});

    // A style given here replaces the default one, so the sample line has to repeat child next to
    // SS_CENTER or it would not be visible. The logging button and the notice start without text,
    // and the notice also starts hidden.
    pb::res::addDialog({IDD_PREFERENCES_ADVANCED, 234, 150, L"Advanced", L"MS Shell Dlg", 8, WS_CHILD, 0,
                        {{control::text, 0xFFFF, L"Generate Print Job Filename Using:", 14, 10, 206, 8},
                         {control::text, IDC_SAMPLE, L"Sample", 14, 24, 206, 8, child | SS_CENTER},
                         {control::checkbox, IDC_DEVICEUSER, L"Device User", 24, 40, 150, 10},
                         {control::checkbox, IDC_DEVICEIPADDRESS, L"Device IP Address", 24, 54, 150, 10},
                         {control::checkbox, IDC_DEVICEETHERNETADDRESS, L"Device Ethernet Address", 24, 68, 150, 10},
                         {control::frame, 0xFFFF, nullptr, 14, 86, 206, 1},
                         {control::text, 0xFFFF, L"Logging:", 14, 100, 40, 8},
                         {control::button, IDC_LOGGING, L"", 56, 97, 90, 14},
                         {control::text, IDC_PREFERENCES_NOTICE, L"", 14, 118, 206, 20, WS_CHILD}}});

    // The five titles repeat the IDS_LOG_ strings above, so a change of wording has to be made in
    // both places.
    pb::res::addMenu(IDR_LOGGINGMENU, {{L"Logging", 0, {{L"Error", ID_LOGGING_ERROR, {}},
                                                        {L"Warning", ID_LOGGING_WARNING, {}},
                                                        {L"Information", ID_LOGGING_INFORMATION, {}},
                                                        {L"Verbose", ID_LOGGING_VERBOSE, {}},
                                                        {nullptr, 0, {}},
                                                        {L"None", ID_LOGGING_NONE, {}}}}});
  }
} registered;

}  // namespace
