// The Add User dialog: lists the computer's people with NetUserEnum.
#include "client/CEditACL.h"

#include <lm.h>

#include "client/CSecuritySettings.h"
#include "client/resource.h"

BEGIN_MESSAGE_MAP(CEditACL, CDialog)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_USERS, OnUsersItemChanged)
END_MESSAGE_MAP()

CEditACL::CEditACL(CWnd* parent) : CDialog(IDD_EDITACL, parent) {}

BOOL CEditACL::OnInitDialog() {
  CDialog::OnInitDialog();
  list.SubclassDlgItem(IDC_USERS, this);
  prepareUserList(list, imageList);
  fillUsers();
  enableOK();
  return TRUE;
}

void CEditACL::fillUsers() {
  DWORD resume = 0;
  bool first = true;
  NET_API_STATUS rc;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    rc = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) break;
    if (buffer) {
      const auto* users = reinterpret_cast<const USER_INFO_0*>(buffer);
      for (DWORD i = 0; i < read; ++i) {
        const std::wstring name = users[i].usri0_name ? users[i].usri0_name : L"";
        const int row = appendUser(list, name);
        if (first) {
          list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
          selectedUser = name;
          first = false;
        }
      }
      NetApiBufferFree(buffer);
    }
  } while (rc == ERROR_MORE_DATA);
}

void CEditACL::OnUsersItemChanged(NMHDR*, LRESULT* result) {
  const int row = list.GetNextItem(-1, LVNI_SELECTED);
  if (row >= 0) selectedUser = list.GetItemText(row, 1);
  enableOK();
  *result = 0;
}

void CEditACL::enableOK() {
  if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(list.GetNextItem(-1, LVNI_SELECTED) >= 0);
}
