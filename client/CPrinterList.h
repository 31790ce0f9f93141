// The program's lists in its own look: white rows, a blue selected row,
// PNG pictures for boxes and icons, grey section headers. Each draws its
// cells in the reflected custom-draw notification; its owner fills it.
#pragma once
#include <afxwin.h>
#include <afxcmn.h>

#include <string>

#include "client/CGdiPlusBitmap.h"
#include "core/object.h"
#include "data/media.h"
#include "data/printer.h"

// What the three lists share: the custom-draw stages, fixed column widths,
// and the drawing helpers of their cells.
class COwnerDrawList : public CListCtrl {
 public:
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 protected:
  // Draws one cell (the subitem's full bounds).
  virtual void drawCell(HDC dc, int item, int subItem, const RECT& cell, bool selected) = 0;
  void OnCustomDraw(NMHDR* header, LRESULT* result);
  // A GDI rectangle over the bounds with a brush and pen of the colour.
  static void fill(HDC dc, const RECT& area, COLORREF colour);
  // The list's font at the height (and weight, 0 keeping it), one line
  // with an ellipsis at the end.
  void drawText(HDC dc, const std::wstring& text, RECT area, int height, int weight, COLORREF colour,
                COLORREF background);
  static void drawPicture(HDC dc, Gdiplus::Bitmap* picture, int x, int y, int width, int height);
  DECLARE_MESSAGE_MAP()
};

// The shared printers of the main window: box, name over location, lock.
// Each row's item data is a heap cell holding a smart_ptr to its printer.
class CPrinterList : public COwnerDrawList {
 public:
  typedef pressbridge::smart_ptr<pressbridge::model::printer> cell;

  CPrinterList();
  // The first row whose printer's uuid has exactly these bytes; -1.
  int findItem(const std::string& uuid);
  // The item-changed notification of the list, before the main window's
  // own handling: the box changes the printer's sharing.
  LRESULT onItemChanged(NMHDR* header);
  static pressbridge::model::printer* printerOf(DWORD_PTR data);

  CGdiPlusBitmapResource checked, unchecked, lock;

 protected:
  void drawCell(HDC dc, int item, int subItem, const RECT& cell, bool selected) override;
  void OnDestroy();
  DECLARE_MESSAGE_MAP()
};

// A printer's features and paper sizes on the details page.
struct AttributeItem {
  int type = 0;  // 0 "FEATURES", 1 "PAPER", 2 colour, 3 landscape, 4 duplex, 5 a paper size
  bool isOn = false;
  pressbridge::smart_ptr<pressbridge::model::media> media;
};

class CAttributeList : public COwnerDrawList {
 public:
  CAttributeList();
  ~CAttributeList() override;
  // Edit mode adds a check-box column in front.
  void setEditable(bool flag);
  // Deletes every row with its record.
  void clearRows();
  AttributeItem* itemAt(int row) const { return reinterpret_cast<AttributeItem*>(GetItemData(row)); }
  bool editable = false;

  CGdiPlusBitmapResource checked, unchecked, color, landscape, duplex, paper;

 protected:
  void drawCell(HDC dc, int item, int subItem, const RECT& cell, bool selected) override;
  void OnDestroy();
  DECLARE_MESSAGE_MAP()
};

// User names of an access list: a person picture, then the name (column 1).
class CACLList : public COwnerDrawList {
 public:
  CACLList();
  CGdiPlusBitmapResource user;

 protected:
  void drawCell(HDC dc, int item, int subItem, const RECT& cell, bool selected) override;
};
