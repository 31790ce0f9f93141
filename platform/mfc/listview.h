// The list view's Qt half: rows with item data and state, and the delegate
// that draws every cell through the parent's NM_CUSTOMDRAW.
#pragma once
#include <windows.h>
#include <QTreeWidget>

namespace pb::mfc {

// Makes a dialog's list view control: its delegate, check boxes, selection
// and header notifications. `itemHeight` is the measured row height (0:
// the font's).
void prepareListView(QTreeWidget* list);
void setMeasuredHeight(QTreeWidget* list, int itemHeight);
// The default row height of the list's font.
int defaultItemHeight(QTreeWidget* list);
// The last column as wide as the room the other columns leave (at least its heading).
void fillLastColumn(QTreeWidget* list, int column);

}  // namespace pb::mfc
