// Run-time column changes of the list view over QTreeWidget.
#pragma once
class QTreeWidget;
namespace pb::mfc {
// After a column was added at `column` (+1) or before removing it (-1):
// the texts, pictures and headings of the later columns move over.
void shiftColumns(QTreeWidget* tree, int column, int direction);
void showCheckBoxes(QTreeWidget* tree, bool on);
}  // namespace pb::mfc
