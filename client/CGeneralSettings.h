// The "General" page: the selected printer's picture, name, location,
// folder, action, features and paper sizes, shown and edited.
#pragma once
#include <afxwin.h>
#include <afxcmn.h>
#include <afxmenubutton.h>

#include <string>

#include "client/CPrinterList.h"
#include "data/printer.h"

class CGeneralSettings : public CPropertyPage {
 public:
  CGeneralSettings();
  ~CGeneralSettings() override;

  void setPrinter(pressbridge::smart_ptr<pressbridge::model::printer> printer);
  void beginEdit();
  void save();
  void cancelEdit();
  void refresh();
  void showPendingAction();
  void updateIcon();

  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  void DoDataExchange(CDataExchange* dx) override;

  pressbridge::smart_ptr<pressbridge::model::printer> printer;
  bool active = false;
  bool filling = false;
  bool editing = false;
  std::wstring nameText, locationText, folderText, actionLabelText, actionText;
  std::string prefix;
  pressbridge::ustring pendingFolder;
  int pendingAction = 0;
  pressbridge::ustring pendingProgram;
  // The printer whose rows the list holds; an edit applies them only to it.
  std::string rowsUUID;
  // The printer shown when the edit began: the edit is saved into it alone.
  std::string editUUID;

  CStatic picture, nameStatic, locationStatic, folderStatic, actionLabel, actionStatic;
  CWnd nameEdit, locationEdit;
  CMFCMenuButton folderButton, actionButton, programButton;
  CAttributeList attributes;
  CImageList rowImages;
  CMenu folderMenu, actionMenu, programMenu;
  HICON pressbridgeIcon = nullptr, pcIcon = nullptr, programIcon = nullptr;

 protected:
  void OnFolderButton();
  void OnActionButton();
  void OnProgramButton();
  void OnAttributeChanged(NMHDR* header, LRESULT* result);
  void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  void rebuildRows();
  // A newer copy of the printer being edited: what the user changed stays.
  void mergeIntoEdit(pressbridge::smart_ptr<pressbridge::model::printer> next);
  void showViewTexts();
  void showViewControls();
  void sendPrinter();
  void showIcon(HICON icon);
};
