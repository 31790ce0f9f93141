// Common controls of the class library: progress bar, list view, image
// list, property sheet and pages, the class library's button.
#pragma once
#include <afxwin.h>

#define PBS_MARQUEE 0x08
#define PBM_SETMARQUEE (WM_USER + 10)
#define LVS_OWNERDRAWFIXED 0x0400
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_SUBITEMIMAGES 0x00000002
#define LVS_EX_CHECKBOXES 0x00000004
#define LVSCW_AUTOSIZE -1
#define LVS_EX_FULLROWSELECT 0x00000020
#define LVS_EX_DOUBLEBUFFER 0x00010000
#define LVNI_ALL 0x0000
#define LVNI_SELECTED 0x0002
#define LVIS_SELECTED 0x0002
#define LVIF_STATE 0x0008
#define LVN_ITEMCHANGED ((UINT)(-101))
#define LVSIL_SMALL 1
#define ILC_COLOR32 0x0020
#define LVCFMT_LEFT 0
#define LVSCW_AUTOSIZE_USEHEADER (-2)

typedef struct tagNMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;

class CStatic : public CWnd {
 public:
  // The picture of a picture control; the previous one is returned.
  HICON SetIcon(HICON icon);
  HICON GetIcon() const;
};

class CProgressCtrl : public CWnd {
 public:
  // Marquee: an endless busy bar while on.
  BOOL SetMarquee(BOOL on, UINT interval);
  bool marqueeRunning() const;
};

class CImageList {
 public:
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
  int cx = 0, cy = 0;
};

class CListCtrl : public CWnd {
 public:
  int InsertColumn(int column, const wchar_t* heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
  int InsertItem(int item, const wchar_t* text);
  BOOL SetItemText(int item, int subItem, const wchar_t* text);
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  BOOL SetItemData(int item, DWORD_PTR data);
  DWORD_PTR GetItemData(int item) const;
  int GetNextItem(int start, int flags) const;
  BOOL SetItemState(int item, UINT state, UINT mask);
  BOOL GetCheck(int item) const;
  BOOL SetCheck(int item, BOOL check = TRUE);
  DWORD SetExtendedStyle(DWORD style);
  DWORD GetExtendedStyle() const;
  CImageList* SetImageList(CImageList* list, int kind);
  int columnCount() const;
  // Columns changed at run time: a column inserted before others moves
  // their texts right, a deleted one moves them left; item data and the
  // check box stay with the row.
  BOOL DeleteColumn(int column);
  // LVSCW_AUTOSIZE_USEHEADER: the last column fills the rest of the list.
  BOOL SetColumnWidth(int column, int width);
  int GetColumnWidth(int column) const;
  std::wstring GetItemText(int item, int subItem) const;
  void SetRedraw(BOOL redraw = TRUE);

 private:
  DWORD extended = 0;
  CImageList* smallImages = nullptr;
};

class CMFCButton : public CWnd {
 public:
  static void EnableWindowsTheming(BOOL on = TRUE) {}
  enum AlignStyle { ALIGN_LEFT = 0, ALIGN_RIGHT, ALIGN_CENTER };
  AlignStyle m_nAlignStyle = ALIGN_CENTER;
};

class CMFCVisualManager {
 public:
  static void SetDefaultManager(const void*) {}
};
class CMFCVisualManagerWindows {};
#define RUNTIME_CLASS(c) nullptr

class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT templateId) : CDialog(templateId) {}
  // The sheet's page changes: the page shown, then the page left. Showing
  // moves the members into the controls every time but the first (the
  // dialog initialisation did that); leaving reads them back.
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  BOOL m_bFirstSetActive = TRUE;
};

class CPropertySheet : public CWnd {
 public:
  void AddPage(CPropertyPage* page);
  // A child window of the parent holding the pages as tabs.
  BOOL Create(CWnd* parent, DWORD style, DWORD exStyle = 0);
  BOOL SetActivePage(CPropertyPage* page);
  CPropertyPage* GetActivePage() const;
  int GetPageCount() const { return static_cast<int>(pages.size()); }
  ~CPropertySheet() override;

 private:
  std::vector<CPropertyPage*> pages;
  CPropertyPage* shown = nullptr;
  // Tells the pages that one is left and another shown; false when the
  // page shown refuses to be left.
  bool switchTo(CPropertyPage* page);
};

// Image lists of the shell (comctl32).
struct _IMAGELIST;
typedef _IMAGELIST* HIMAGELIST;
#define ILD_NORMAL 0x0000
#define ILD_TRANSPARENT 0x0001
// A new icon of the list's image; DestroyIcon releases it. Null for a bad index.
HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);
