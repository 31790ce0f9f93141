// The security page: the selected printer's access list, every change sent
// to the service at once.
#pragma once
#include <afxcmn.h>

#include <string>

#include "client/CACLList.h"
#include "core/object.h"
#include "data/printer.h"

class CSecuritySettings : public CPropertyPage {
 public:
  CSecuritySettings();

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

  // The list from the current printer, while the page is shown.
  void refresh();
  // Appends the name and sends the printer; the list follows the service's
  // notification. An empty name is ignored.
  void addUser(const std::wstring& name);
  void removeSelectedUser();

  pressbridge::smart_ptr<pressbridge::model::printer> printer;
  CImageList imageList;
  bool active = false;
  CACLList list;

 protected:
  void OnUsersItemChanged(NMHDR* header, LRESULT* result) { *result = 0; }
  DECLARE_MESSAGE_MAP()

 private:
  void send();
};

// Sets up a user list as both pages have it: the 28 x 36 picture column
// and the name column.
void prepareUserList(CListCtrl& list, CImageList& images);
// Appends a row with the name in column 1; its index.
int appendUser(CListCtrl& list, const std::wstring& name);
