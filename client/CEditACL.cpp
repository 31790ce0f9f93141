// The Add User dialog: lists the computer's people with NetUserEnum.
#include "client/CEditACL.h"

#include "client/CSecuritySettings.h"
#include "client/resource.h"
#include "core/utility.h"

BEGIN_MESSAGE_MAP(CEditACL, CDialog)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_USERS, OnUsersItemChanged)
END_MESSAGE_MAP()

CEditACL::CEditACL(CWnd* parent) : CDialog(IDD_EDITACL, parent) {}

BOOL CEditACL::OnInitDialog() {
  CDialog::OnInitDialog();
  list.SubclassDlgItem(IDC_USERS, this);
  // The list has a window only once it is subclassed, so the calls that fill it come after that.
  prepareUserList(list, imageList);
  fillUsers();
  // Without any people no row is selected, and the dialog opens with OK disabled.
  enableOK();
  return TRUE;
}

void CEditACL::fillUsers() {
  bool first = true;
  for (const std::wstring& name : pressbridge::localPeople()) {
    const int row = appendUser(list, name);
    if (first) {
      list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
      // The preselected name is stored here directly, so it is there even if the user presses OK
      // at once.
      selectedUser = name;
      first = false;
    }
  }
}

void CEditACL::OnUsersItemChanged(NMHDR*, LRESULT* result) {
  const int row = list.GetNextItem(-1, LVNI_SELECTED);
  // When the selection is lost the last name stays in selectedUser, but enableOK then disables OK.
  if (row >= 0) selectedUser = list.GetItemText(row, 1);
  enableOK();
  *result = 0;
}

void CEditACL::enableOK() {
  if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(list.GetNextItem(-1, LVNI_SELECTED) >= 0);
}
