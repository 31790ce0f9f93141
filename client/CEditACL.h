// The Add User dialog: the computer's people, the first one preselected.
#pragma once
#include <afxcmn.h>

#include <string>

#include "client/CACLList.h"

class CEditACL : public CDialog {
 public:
  CEditACL(CWnd* parent = nullptr);

  BOOL OnInitDialog() override;
  void fillUsers();

  std::wstring selectedUser;
  CImageList imageList;
  CACLList list;

 protected:
  void OnUsersItemChanged(NMHDR* header, LRESULT* result);
  DECLARE_MESSAGE_MAP()

 private:
  // OK only while a row is chosen.
  void enableOK();
};
