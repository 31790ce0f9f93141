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

#define LVIS_FOCUSED 0x0001
#define LVIS_STATEIMAGEMASK 0xF000
#define INDEXTOSTATEIMAGEMASK(i) ((UINT)(i) << 12)
#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2
#define LVSCW_AUTOSIZE (-1)
#define LVSCW_AUTOSIZE_USEHEADER (-2)
#define ODT_LISTVIEW 102

#define NM_CUSTOMDRAW ((UINT)(-12))
#define CDDS_PREPAINT 0x00000001
#define CDDS_POSTPAINT 0x00000002
#define CDDS_PREERASE 0x00000003
#define CDDS_POSTERASE 0x00000004
#define CDDS_ITEM 0x00010000
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#define CDDS_ITEMPREERASE (CDDS_ITEM | CDDS_PREERASE)
#define CDDS_SUBITEM 0x00020000
#define CDRF_DODEFAULT 0x00000000
#define CDRF_NEWFONT 0x00000002
#define CDRF_SKIPDEFAULT 0x00000004
#define CDRF_NOTIFYPOSTPAINT 0x00000010
#define CDRF_NOTIFYITEMDRAW 0x00000020
#define CDRF_NOTIFYSUBITEMDRAW 0x00000020
#define CDIS_SELECTED 0x0001

#define HDN_BEGINTRACKA ((UINT)(0U - 300U - 6))
#define HDN_BEGINTRACKW ((UINT)(0U - 300U - 26))

typedef int (*PFNLVCOMPARE)(LPARAM first, LPARAM second, LPARAM sortData);

typedef struct tagNMCUSTOMDRAWINFO {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  DWORD_PTR dwItemSpec;
  UINT uItemState;
  LPARAM lItemlParam;
} NMCUSTOMDRAW, *LPNMCUSTOMDRAW;

typedef struct tagNMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
} NMLVCUSTOMDRAW, *LPNMLVCUSTOMDRAW;

typedef struct _HD_ITEMW HDITEMW;
typedef struct tagNMHEADERW {
  NMHDR hdr;
  int iItem;
  int iButton;
  HDITEMW* pitem;
} NMHEADERW, *LPNMHEADERW;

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

// The list view: report view rows with item data, state images 1 and 2 as
// check boxes, and custom drawing through NM_CUSTOMDRAW to the parent
// (reflected to the control's own table first).
class CListCtrl : public CWnd {
 public:
  ~CListCtrl() override;
  int InsertColumn(int column, const wchar_t* heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
  BOOL DeleteColumn(int column);
  BOOL SetColumnWidth(int column, int width);
  int GetColumnWidth(int column) const;
  int InsertItem(int item, const wchar_t* text);
  BOOL SetItemText(int item, int subItem, const wchar_t* text);
  std::wstring GetItemText(int item, int subItem) const;
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  BOOL SetItemData(int item, DWORD_PTR data);
  DWORD_PTR GetItemData(int item) const;
  int GetNextItem(int start, int flags) const;
  // Changing the selection or the state image sends LVN_ITEMCHANGED.
  BOOL SetItemState(int item, UINT state, UINT mask);
  UINT GetItemState(int item, UINT mask) const;
  BOOL GetCheck(int item) const;
  BOOL SetCheck(int item, BOOL check = TRUE);
  BOOL GetSubItemRect(int item, int subItem, int area, RECT& rect) const;
  BOOL RedrawItems(int first, int last);
  BOOL Update(int item) { return RedrawItems(item, item); }
  BOOL SortItems(PFNLVCOMPARE compare, DWORD_PTR data);
  DWORD SetExtendedStyle(DWORD style);
  DWORD GetExtendedStyle() const;
  CImageList* SetImageList(CImageList* list, int kind);
  int columnCount() const;
  // The height of every row: the measured item height or the image list's.
  int rowHeight() const;
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  DWORD extended = 0;
  CImageList* smallImages = nullptr;
  HFONT font = nullptr;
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

class CPropertySheet;
class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT templateId) : CDialog(templateId) {}
  // Leaves its sheet, which may outlive it.
  ~CPropertyPage() override;
  // The sheet's page changes: the page shown, then the page left. Showing
  // moves the members into the controls every time but the first (the
  // dialog initialisation did that); leaving reads them back.
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  BOOL m_bFirstSetActive = TRUE;

 private:
  friend class CPropertySheet;
  CPropertySheet* sheet = nullptr;  // the sheet it was added to, while both live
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
  friend class CPropertyPage;
  void forget(CPropertyPage* page);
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
