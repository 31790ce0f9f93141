// The attribute list's rows own their records; the list frees them when
// it is emptied or its window goes.
#include "client/CAttributeList.h"

BEGIN_MESSAGE_MAP(CAttributeList, CListCtrl)
ON_WM_DESTROY()
END_MESSAGE_MAP()

CAttributeList::~CAttributeList() {
  if (m_hWnd) clearRows();
}

void CAttributeList::clearRows() {
  for (int row = 0; row < GetItemCount(); ++row) {
    delete itemAt(row);
    SetItemData(row, 0);
  }
  DeleteAllItems();
}

void CAttributeList::OnDestroy() {
  clearRows();
  Default();
}

void CAttributeList::setEditable(bool flag) {
  // A second call in the same mode must not add or take away a column.
  const bool change = flag != editable;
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
  const int picture = flag ? 1 : 0;
  SetColumnWidth(picture, 30);
  SetColumnWidth(picture + 1, LVSCW_AUTOSIZE_USEHEADER);
  SetRedraw(TRUE);
}
