// Known folders.
//   CSIDL_COMMON_APPDATA: /var/lib, or $PB_COMMON_APPDATA
//   CSIDL_LOCAL_APPDATA: $XDG_DATA_HOME or ~/.local/share, or $PB_LOCAL_APPDATA
#pragma once
#include <windef.h>

#define CSIDL_PERSONAL 0x0005  // XDG_DOCUMENTS_DIR (user-dirs.dirs), else ~/Documents
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// path must hold MAX_PATH characters; it gets the folder without a trailing
// separator. S_OK; E_INVALIDARG for another folder; E_FAIL when the folder
// does not exist and CSIDL_FLAG_CREATE is not given (or creating it failed;
// GetLastError tells why).
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
#define SHGetFolderPath SHGetFolderPathW

