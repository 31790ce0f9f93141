// The security page: shows the printer's access list ("Everyone" when it
// has none) and sends each addition or removal to the service at once.
#include "client/CSecuritySettings.h"

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"

using namespace pressbridge;

BEGIN_MESSAGE_MAP(CSecuritySettings, CPropertyPage)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_USERS, OnUsersItemChanged)
END_MESSAGE_MAP()

void prepareUserList(CListCtrl& list, CImageList& images) {
  // The picture column makes every row at least 36 pixels high.
  images.Create(28, 36, ILC_COLOR32, 0, 0);
  list.SetImageList(&images, LVSIL_SMALL);
  list.InsertColumn(0, L"", LVCFMT_LEFT, 28);
  list.InsertColumn(1, L"", LVCFMT_LEFT, LVSCW_AUTOSIZE_USEHEADER, 1);
  list.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
  // Drawn through custom drawing from here on.
  list.ModifyStyle(LVS_OWNERDRAWFIXED, 0);
  list.SetExtendedStyle(LVS_EX_DOUBLEBUFFER | LVS_EX_FULLROWSELECT);
}

int appendUser(CListCtrl& list, const std::wstring& name) {
  const int row = list.InsertItem(list.GetItemCount(), L"");
  list.SetItemText(row, 1, name.c_str());
  list.SetColumnWidth(0, 28);
  list.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
  return row;
}

CSecuritySettings::CSecuritySettings() : CPropertyPage(IDD_SECURITY) {}

BOOL CSecuritySettings::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  list.SubclassDlgItem(IDC_USERS, this);
  prepareUserList(list, imageList);
  return TRUE;
}

BOOL CSecuritySettings::OnSetActive() {
  if (CPressbridgeDlg* window = CPressbridgeDlg::instance) {
    window->saveButton.ShowWindow(SW_HIDE);
    window->cancelButton.ShowWindow(SW_HIDE);
    window->editButton.ShowWindow(SW_HIDE);
    window->addUserButton.ShowWindow(SW_SHOW);
    window->removeUserButton.ShowWindow(SW_SHOW);
  }
  active = true;
  refresh();
  return CPropertyPage::OnSetActive();
}

BOOL CSecuritySettings::OnKillActive() {
  active = false;
  return CPropertyPage::OnKillActive();
}

void CSecuritySettings::refresh() {
  if (!active || !list.m_hWnd) return;
  CPressbridgeDlg* window = CPressbridgeDlg::instance;
  list.SetRedraw(FALSE);
  list.DeleteAllItems();
  const bool listed = printer && !printer->acl.empty();
  if (listed) {
    for (const std::string& name : printer->acl) appendUser(list, fromUTF8(name));
  } else {
    appendUser(list, L"Everyone");
  }
  if (window) {
    // Who may print on the computer's printers is the administrators' to say.
    const bool mayChange = printer && (window->administrator || printer->action != pressbridge::model::actionPrint);
    window->removeUserButton.EnableWindow(listed && mayChange);
    window->addUserButton.EnableWindow(mayChange);
  }
  list.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
  list.SetRedraw(TRUE);
}

void CSecuritySettings::addUser(const std::wstring& name) {
  // An empty choice names nobody; an access list with "" in it would lock
  // the printer against every account.
  if (name.empty() || !printer) return;
  std::list<std::string> names = printer->acl;
  names.push_back(toUTF8(name.c_str()));
  if (names != printer->acl) {
    printer->acl = names;
    printer->modified = true;
  }
  send();
}

void CSecuritySettings::removeSelectedUser() {
  if (!printer) return;
  list.DeleteItem(list.GetNextItem(-1, LVNI_SELECTED));
  std::list<std::string> names;
  // "Everyone" stands for the empty list and is never a name.
  if (!printer->acl.empty())
    for (int row = 0; row < list.GetItemCount(); ++row) names.push_back(toUTF8(list.GetItemText(row, 1).c_str()));
  if (names != printer->acl) {
    printer->acl = names;
    printer->modified = true;
  }
  send();
}

void CSecuritySettings::send() {
  if (CPressbridgeDlg* window = CPressbridgeDlg::instance) window->updatePrinterFromPage(printer, [](int) {});
}
