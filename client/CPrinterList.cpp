// Custom drawing of the program's lists. GDI objects and GDI+ graphics are
// made per cell and released before the handler returns.
#include "client/CPrinterList.h"

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"

using namespace pressbridge;

namespace {

// Draws the cells of three lists and carries check box clicks in the printer list back to the
// printers. The shared base class answers the custom-draw stages so that the control asks about
// every subitem, then passes the cell's bounds and selection to the virtual drawCell and
// suppresses the default drawing. In the printer and attribute lists a row's item data is a
// pointer to a heap record, which drawCell reads and OnDestroy frees while the rows still exist.
// Painting also sets the control's own check state from the record, so onItemChanged must tell
// such echoes from real clicks.
const COLORREF selectionBlue = RGB(54, 116, 223);
const COLORREF white = RGB(255, 255, 255);
const COLORREF black = RGB(0, 0, 0);
const COLORREF headerLine = RGB(185, 185, 185);
const COLORREF headerTop = RGB(218, 218, 218);
const COLORREF headerText = RGB(65, 65, 65);
const COLORREF dimmedText = RGB(128, 128, 128);
const COLORREF secondLine = RGB(72, 72, 72);

}  // namespace

// --- shared --------------------------------------------------------------

BEGIN_MESSAGE_MAP(COwnerDrawList, CListCtrl)
ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, OnCustomDraw)
END_MESSAGE_MAP()

BOOL COwnerDrawList::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // The header control is a child of the list, so its notifications arrive here and not in the
  // dialog.
  auto* header = reinterpret_cast<NMHDR*>(lParam);
  // No column is resized by dragging its divider.
  if (header && (header->code == HDN_BEGINTRACKW || header->code == HDN_BEGINTRACKA)) {
    *result = 1;
    return TRUE;
  }
  return CListCtrl::OnNotify(wParam, lParam, result);
}

// The stages build on each other: the answer for the whole list asks for item stages, and the
// answer for an item asks for subitem stages. Without these answers the control would draw the
// rows itself and drawCell would not run.
void COwnerDrawList::OnCustomDraw(NMHDR* header, LRESULT* result) {
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
  switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
    case CDDS_PREERASE:
    case CDDS_ITEMPREPAINT:
    case CDDS_ITEMPREERASE:
      *result = CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYSUBITEMDRAW;
      return;
    case CDDS_ITEMPREERASE | CDDS_SUBITEM:
      *result = CDRF_SKIPDEFAULT;
      return;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const int item = static_cast<int>(draw->nmcd.dwItemSpec);
      const bool selected = (GetItemState(item, LVIS_SELECTED) & LVIS_SELECTED) != 0;
      RECT cell{};
      // For subitem 0 the control reports the bounds of the whole row, so the first column's
      // background covers the row and later columns paint over it. If the query fails, the
      // rectangle from the notification is used.
      if (!GetSubItemRect(item, draw->iSubItem, LVIR_BOUNDS, cell)) cell = draw->nmcd.rc;
      drawCell(draw->nmcd.hdc, item, draw->iSubItem, cell, selected);
      *result = CDRF_SKIPDEFAULT;
      return;
    }
    default:
      *result = CDRF_DODEFAULT;
  }
}

void COwnerDrawList::fill(HDC dc, const RECT& area, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  // Rectangle outlines with the current pen, so the pen takes the fill colour too; otherwise a
  // border in another colour would show around the cell.
  HPEN pen = CreatePen(PS_SOLID, 1, colour);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  Rectangle(dc, area.left, area.top, area.right, area.bottom);
  // The old objects go back first because a GDI object must not be deleted while it is selected
  // into a device context.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void COwnerDrawList::drawText(HDC dc, const std::wstring& text, RECT area, int height, int weight, COLORREF colour,
                              COLORREF background) {
  LOGFONTW description{};
  // A list without a font of its own returns null here; the description then stays zeroed and GDI
  // chooses a default face.
  if (HFONT listFont = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))) GetObjectW(listFont, sizeof description, &description);
  description.lfHeight = height;
  if (weight) description.lfWeight = weight;
  HFONT font = CreateFontIndirectW(&description);
  HGDIOBJ before = SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkColor(dc, background);
  // Text starts at the top of the rectangle, because vertical centring needs DT_SINGLELINE.
  // Callers therefore add their own offset to the top.
  DrawTextW(dc, text.c_str(), -1, &area, DT_END_ELLIPSIS);
  if (before) SelectObject(dc, before);
  DeleteObject(font);
}

void COwnerDrawList::drawPicture(HDC dc, Gdiplus::Bitmap* picture, int x, int y, int width, int height) {
  // A null picture leaves the cell with just its background.
  if (!picture) return;
  Gdiplus::Graphics graphics(dc);
  graphics.DrawImage(picture, x, y, width, height);
}

// --- printer list ----------------------------------------------------------

BEGIN_MESSAGE_MAP(CPrinterList, COwnerDrawList)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CPrinterList::CPrinterList() {
  checked.Load(L"IDI_CHECKED");
  unchecked.Load(L"IDI_UNCHECKED");
  lock.Load(L"IDI_LOCK");
}

// The result is borrowed: the row's cell keeps its reference, and callers must not delete the
// printer. Null means the row has no cell, or an empty one.
model::printer* CPrinterList::printerOf(DWORD_PTR data) {
  auto* c = reinterpret_cast<cell*>(data);
  return c ? c->get() : nullptr;
}

int CPrinterList::findItem(const std::string& uuid) {
  for (int i = 0; i < GetItemCount(); ++i) {
    model::printer* p = printerOf(GetItemData(i));
    if (p && p->uuid == uuid) return i;
  }
  return -1;
}

void CPrinterList::drawCell(HDC dc, int item, int subItem, const RECT& area, bool selected) {
  model::printer* p = printerOf(GetItemData(item));
  // The background comes before the null check because default drawing is suppressed; a row
  // without a printer would otherwise keep stale pixels.
  fill(dc, area, selected ? selectionBlue : white);
  if (!p) return;
  if (subItem == 0) {
    RECT icon{};
    GetSubItemRect(item, 0, LVIR_ICON, icon);
    // Centres the 16-pixel box in the icon rectangle: an icon area 24 wide gives (24 - 16) / 2 = 4
    // pixels from the left.
    const int x = area.left + (icon.right - icon.left - 16) / 2;
    const int y = area.top + (icon.bottom - icon.top - 16) / 2;
    drawPicture(dc, p->enabled ? checked.m_pBitmap : unchecked.m_pBitmap, x, y, 16, 16);
    // The list's own box follows the model; a change this makes finds the
    // flag already equal and sends nothing.
    SetCheck(item, p->enabled);
  } else if (subItem == 1) {
    RECT text = area;
    text.left += 4;
    text.top += 5;
    // The name is stored as the text of column 2 but painted in column 1; column 2 itself shows
    // just the lock. In a row starting at 100 the name is drawn at 105 and the location at 123.
    drawText(dc, GetItemText(item, 2), text, 14, 0, selected ? white : black, selected ? selectionBlue : white);
    text.top += 18;
    drawText(dc, p->location.wide, text, 13, 0, selected ? white : secondLine, selected ? selectionBlue : white);
  } else if (!p->acl.empty()) {
    const int x = area.left + (area.right - area.left - 16) / 2;
    const int y = area.top + (area.bottom - area.top - 16) / 2 - 1;
    drawPicture(dc, lock.m_pBitmap, x, y, 16, 16);
  }
}

// State image 1 is an empty box and 2 a ticked one. Only an image that disagrees with the
// printer's enabled flag counts as a click, so the SetCheck calls made while painting or refusing
// a change end here without an update.
LRESULT CPrinterList::onItemChanged(NMHDR* header) {
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  if (!change || !(change->uChanged & LVIF_STATE)) return 0;
  model::printer* p = printerOf(GetItemData(change->iItem));
  if (!p) return 0;
  const UINT image = change->uNewState & LVIS_STATEIMAGEMASK;
  // Example: a shared printer has enabled true; clearing its box brings image 1, which disagrees,
  // so toggled is true.
  const bool toggled = (image == INDEXTOSTATEIMAGEMASK(1) && p->enabled) || (image == INDEXTOSTATEIMAGEMASK(2) && !p->enabled);
  CPressbridgeDlg* window = CPressbridgeDlg::instance;
  if (toggled && window && !window->administrator && p->action == model::actionPrint) {
    // Only administrators share the computer's printers: the box goes back
    // and the user is told why.
    SetCheck(change->iItem, p->enabled);
    RedrawItems(change->iItem, change->iItem);
    window->showNotice(AfxLoadString(IDS_REFUSED_PRINTERS));
    return 0;
  }
  if (image == INDEXTOSTATEIMAGEMASK(1)) {
    if (!p->enabled) return 0;
    p->enabled = false;
  } else if (image == INDEXTOSTATEIMAGEMASK(2)) {
    if (p->enabled) return 0;
    p->enabled = true;
  } else {
    return 0;
  }
  // The flag and the mark are set before the printer is handed on. With no dialog instance the
  // change stays in the local printer object.
  p->modified = true;
  if (CPressbridgeDlg::instance)
    CPressbridgeDlg::instance->updatePrinterFromPage(cell(p), [](int) {});
  RedrawItems(change->iItem, change->iItem);
  return 0;
}

void CPrinterList::OnDestroy() {
  for (int i = 0; i < GetItemCount(); ++i) {
    delete reinterpret_cast<cell*>(GetItemData(i));
    // Later reads of this row get null from printerOf and not a freed cell.
    SetItemData(i, 0);
  }
  Default();
}

// --- attribute list --------------------------------------------------------

BEGIN_MESSAGE_MAP(CAttributeList, COwnerDrawList)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CAttributeList::CAttributeList() {
  checked.Load(L"IDI_CHECKED");
  unchecked.Load(L"IDI_UNCHECKED");
  color.Load(L"IDI_COLOR");
  landscape.Load(L"IDI_LANDSCAPE");
  duplex.Load(L"IDI_DUPLEX");
  paper.Load(L"IDI_PAPER");
}

CAttributeList::~CAttributeList() {
  // Without a window there are no rows left to ask; OnDestroy has then already freed the records.
  if (m_hWnd) clearRows();
}

void CAttributeList::clearRows() {
  for (int row = 0; row < GetItemCount(); ++row) {
    delete itemAt(row);
    // Cleared before DeleteAllItems, so a notification or repaint during the removal cannot reach
    // a deleted record.
    SetItemData(row, 0);
  }
  DeleteAllItems();
}

void CAttributeList::setEditable(bool flag) {
  // A second call in the same mode must not add or take away a column.
  const bool change = flag != editable;
  // drawCell works out its columns from this flag, so it must change together with them; redrawing
  // is off until both agree.
  editable = flag;
  SetRedraw(FALSE);
  if (!change) {
  } else if (flag) {
    SetExtendedStyle(GetExtendedStyle() | LVS_EX_CHECKBOXES);
    InsertColumn(0, L"", LVCFMT_LEFT, 24);
    SetColumnWidth(0, 24);
  } else {
    SetExtendedStyle(GetExtendedStyle() & ~static_cast<DWORD>(LVS_EX_CHECKBOXES));
    DeleteColumn(0);
  }
  // The box column pushes the picture column from 0 to 1. The text column after it is last and
  // takes the remaining width.
  const int picture = flag ? 1 : 0;
  SetColumnWidth(picture, 30);
  SetColumnWidth(picture + 1, LVSCW_AUTOSIZE_USEHEADER);
  SetRedraw(TRUE);
}

void CAttributeList::drawCell(HDC dc, int item, int subItem, const RECT& area, bool) {
  auto* row = reinterpret_cast<AttributeItem*>(GetItemData(item));
  if (!row) return;
  const bool header = row->type == 0 || row->type == 1;
  if (!header) {
    fill(dc, area, white);
  } else {
    fill(dc, RECT{area.left, area.bottom - 1, area.right, area.bottom}, headerLine);
    if (row->type == 1)
      fill(dc, RECT{area.left, area.top, area.right, area.top + 1}, item == 1 ? white : headerTop);
    // Colour channels here are 16 bits wide, hence the shift: 237 becomes 60672. The gradient ends
    // one pixel above the bottom and, for type 1, starts one below the top, which preserves the
    // lines drawn before it.
    TRIVERTEX corners[2] = {{area.left, area.top + (row->type == 1 ? 1 : 0), 237 << 8, 237 << 8, 237 << 8, 0},
                            {area.right, area.bottom - 1, 217 << 8, 217 << 8, 217 << 8, 0}};
    GRADIENT_RECT mesh{0, 1};
    GradientFill(dc, corners, 2, &mesh, 1, GRADIENT_FILL_RECT_V);
  }
  // Subitems are never negative, so -1 matches no column when there are no boxes.
  const int boxColumn = editable ? 0 : -1;
  const int pictureColumn = editable ? 1 : 0;
  const bool faded = !editable && !row->isOn;
  if (subItem == boxColumn) {
    if (header) return;
    RECT icon{};
    GetSubItemRect(item, 0, LVIR_ICON, icon);
    const int x = area.left + (icon.right - icon.left - 16) / 2;
    const int y = area.top + (icon.bottom - icon.top - 16) / 2 + 2;
    drawPicture(dc, row->isOn ? checked.m_pBitmap : unchecked.m_pBitmap, x, y, 16, 16);
    SetCheck(item, row->isOn);
  } else if (subItem == pictureColumn) {
    if (header) return;
    Gdiplus::Bitmap* pictures[] = {color.m_pBitmap, landscape.m_pBitmap, duplex.m_pBitmap, paper.m_pBitmap};
    // Clamping keeps the index within the four pictures: type 4 gives 2, the duplex picture, and a
    // type above 5 gives 3, the paper picture.
    Gdiplus::Bitmap* picture = pictures[std::min(std::max(row->type, 2), 5) - 2];
    if (!picture) return;
    Gdiplus::Graphics graphics(dc);
    const Gdiplus::Rect to(area.left, area.top + 2, 30, 28);
    if (faded) {
      // Colours stay as they are and alpha is multiplied by 0.3, which fades a feature that is off
      // outside edit mode.
      Gdiplus::ColorMatrix matrix = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.3f, 0}, {0, 0, 0, 0, 1}}};
      Gdiplus::ImageAttributes attributes;
      attributes.SetColorMatrix(&matrix);
      graphics.DrawImage(picture, to, 0, 0, 30, 28, Gdiplus::UnitPixel, &attributes);
    } else {
      graphics.DrawImage(picture, to, 0, 0, 30, 28, Gdiplus::UnitPixel);
    }
  } else {
    std::wstring text;
    // The string ids must run consecutively from IDS_FEATURES in the order of the types 0 to 4.
    if (row->type >= 0 && row->type <= 4) text = AfxLoadString(static_cast<UINT>(IDS_FEATURES + row->type));
    if (row->type == 5 && row->media) text = ustring(row->media->displayName).wide;
    RECT place = area;
    if (header) {
      // Heading text reaches left over the narrow columns and starts at the same place in both
      // modes: 24 + 30 - 40 = 14 pixels, or 30 - 16 = 14.
      place.left -= editable ? 40 : 16;
      place.top += 8;
      drawText(dc, text, place, 14, FW_BOLD, headerText, headerTop);
    } else {
      place.left += 4;
      place.top += 8;
      drawText(dc, text, place, 14, 0, faded ? dimmedText : black, white);
    }
  }
}

void CAttributeList::OnDestroy() {
  clearRows();
  Default();
}

// --- user list -------------------------------------------------------------

CACLList::CACLList() { user.Load(L"IDI_USER"); }

void CACLList::drawCell(HDC dc, int item, int subItem, const RECT& area, bool selected) {
  fill(dc, area, selected ? selectionBlue : white);
  if (subItem == 0) {
    // In a row 36 pixels high the picture starts (36 - 21) / 2 = 7 pixels down.
    drawPicture(dc, user.m_pBitmap, area.left + 1, area.top + (area.bottom - area.top - 21) / 2, 24, 21);
    return;
  }
  RECT text = area;
  text.left += 4;
  text.top += 10;
  drawText(dc, GetItemText(item, 1), text, 14, 0, selected ? white : black, selected ? selectionBlue : white);
}
