// The list of a printer's features and paper sizes on the details page:
// its rows' records and its check-box column.
#pragma once
#include <afxcmn.h>

#include "data/media.h"

struct AttributeItem {
  int type = 0;  // 0 "FEATURES", 1 "PAPER", 2 colour, 3 landscape, 4 duplex, 5 a paper size
  bool isOn = false;
  pressbridge::smart_ptr<pressbridge::model::media> media;
};

class CAttributeList : public CListCtrl {
 public:
  ~CAttributeList() override;
  // Editable adds the check-box column in front of the picture column.
  void setEditable(bool flag);
  // Deletes every row with its record.
  void clearRows();
  AttributeItem* itemAt(int row) const { return reinterpret_cast<AttributeItem*>(GetItemData(row)); }
  bool editable = false;

 protected:
  void OnDestroy();
  DECLARE_MESSAGE_MAP()
};
