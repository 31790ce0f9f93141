// Known folders.
//   CSIDL_COMMON_APPDATA: /var/lib, or $PB_COMMON_APPDATA
//   CSIDL_LOCAL_APPDATA: $XDG_DATA_HOME or ~/.local/share, or $PB_LOCAL_APPDATA
#pragma once
#include <windef.h>

#define CSIDL_PERSONAL 0x0005  // the XDG documents folder (XDG_DOCUMENTS_DIR), else the home folder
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


// The folder chooser, on Qt's own (non-native) file dialog. An item
// identifier is a block of ours holding a path; free it with CoTaskMemFree.
#include <objbase.h>
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef int(CALLBACK* BFFCALLBACK)(HWND window, UINT message, LPARAM lParam, LPARAM data);
typedef struct _browseinfoW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's name
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
} BROWSEINFOW, *LPBROWSEINFOW;
#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_STATUSTEXT 0x00000004
#define BIF_EDITBOX 0x00000010
#define BIF_VALIDATE 0x00000020
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_VALIDATEFAILEDW 4
#define BFFM_SETSTATUSTEXTW (0x0400 + 104)
#define BFFM_SETSELECTIONW (0x0400 + 103)
// Null when cancelled. Validation failures go to the callback: 0 closes
// the dialog without a choice, anything else keeps it open.
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info);
// path: MAX_PATH characters; FALSE when the item has no such path.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path);
#define SHBrowseForFolder SHBrowseForFolderW
#define SHGetPathFromIDList SHGetPathFromIDListW

// The system image lists (SHIL_EXTRALARGE: 48 x 48).
#define SHIL_LARGE 0
#define SHIL_SMALL 1
#define SHIL_EXTRALARGE 2
extern const IID IID_IImageList;
// *list gets the list (an HIMAGELIST); E_INVALIDARG for another kind.
HRESULT SHGetImageList(int kind, REFIID iid, void** list);
