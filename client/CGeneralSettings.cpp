// The details page: view mode shows the printer's stored values; edit mode
// keeps the changes pending until Save writes them into the printer, the
// program's own row of it, and sends the printer to the service.
#include "client/CGeneralSettings.h"

#include <shellapi.h>
#include <shlobj.h>

#include "client/CFolderDialog.h"
#include "client/CPressbridgeDlg.h"
#include "client/resource.h"

#include <map>

using namespace pressbridge;

BEGIN_MESSAGE_MAP(CGeneralSettings, CPropertyPage)
ON_BN_CLICKED(IDC_GENERAL_FOLDERBUTTON, OnFolderButton)
ON_BN_CLICKED(IDC_GENERAL_ACTIONBUTTON, OnActionButton)
ON_BN_CLICKED(IDC_GENERAL_PROGRAMBUTTON, OnProgramButton)
ON_NOTIFY(LVN_ITEMCHANGED, IDC_GENERAL_ATTRIBUTES, OnAttributeChanged)
ON_WM_DESTROY()
END_MESSAGE_MAP()

namespace {
std::wstring text(UINT id) { return AfxLoadString(id); }

// The name without the leading symbol's three bytes.
std::wstring nameOf(const std::string& displayName) {
  // A name of five bytes yields its last two; one of three bytes or fewer yields an empty name,
  // and the check also keeps substr from throwing on a shorter one.
  return displayName.size() > 3 ? ustring(displayName.substr(3)).wide : std::wstring();
}
}  // namespace

CGeneralSettings::CGeneralSettings() : CPropertyPage(IDD_GENERAL) {}

CGeneralSettings::~CGeneralSettings() {
  // Only the icon extracted from a program is owned here; the two from LoadIconW are shared and
  // must not be destroyed.
  if (programIcon) DestroyIcon(programIcon);
}

void CGeneralSettings::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, IDC_GENERAL_ICON, picture);
  DDX_Control(dx, IDC_GENERAL_NAME, nameStatic);
  DDX_Control(dx, IDC_GENERAL_NAMEEDIT, nameEdit);
  DDX_Control(dx, IDC_GENERAL_LOCATION, locationStatic);
  DDX_Control(dx, IDC_GENERAL_LOCATIONEDIT, locationEdit);
  DDX_Control(dx, IDC_GENERAL_FOLDER, folderStatic);
  DDX_Control(dx, IDC_GENERAL_FOLDERBUTTON, folderButton);
  DDX_Control(dx, IDC_GENERAL_ACTIONLABEL, actionLabel);
  DDX_Control(dx, IDC_GENERAL_ACTION, actionStatic);
  DDX_Control(dx, IDC_GENERAL_ACTIONBUTTON, actionButton);
  DDX_Control(dx, IDC_GENERAL_PROGRAMBUTTON, programButton);
  DDX_Control(dx, IDC_GENERAL_ATTRIBUTES, attributes);
  // The statics get their texts through these members, but the two edit fields are only attached,
  // so UpdateData(FALSE) never overwrites what the user has typed.
  DDX_Text(dx, IDC_GENERAL_NAME, nameText);
  DDX_Text(dx, IDC_GENERAL_LOCATION, locationText);
  DDX_Text(dx, IDC_GENERAL_FOLDER, folderText);
  DDX_Text(dx, IDC_GENERAL_ACTIONLABEL, actionLabelText);
  DDX_Text(dx, IDC_GENERAL_ACTION, actionText);
}

BOOL CGeneralSettings::OnInitDialog() {
  // Set before the base call, because that one runs DoDataExchange and writes the member into the
  // label.
  actionLabelText = text(IDS_ACTION);
  CPropertyPage::OnInitDialog();
  // An empty list of 30 x 28 images makes every row at least 28 high.
  rowImages.Create(30, 28, ILC_COLOR32, 0, 0);
  attributes.SetImageList(&rowImages, LVSIL_SMALL);
  DWORD style = attributes.GetExtendedStyle();
  style |= LVS_EX_DOUBLEBUFFER | LVS_EX_SUBITEMIMAGES;
  style &= ~static_cast<DWORD>(LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES);
  attributes.SetExtendedStyle(style);
  attributes.InsertColumn(0, L"", LVCFMT_LEFT, 30);
  attributes.InsertColumn(1, L"", LVCFMT_LEFT);
  attributes.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
  nameEdit.ShowWindow(SW_HIDE);
  locationEdit.ShowWindow(SW_HIDE);
  folderButton.ShowWindow(SW_HIDE);
  folderMenu.LoadMenuW(IDR_FOLDERMENU);
  actionMenu.LoadMenuW(IDR_ACTIONMENU);
  programMenu.LoadMenuW(IDR_PROGRAMMENU);
  // The button borrows the submenu's handle while folderMenu goes on owning it. The program button
  // gets its menu later, in showPendingAction.
  if (CMenu* sub = folderMenu.GetSubMenu(0)) folderButton.m_hMenu = sub->m_hMenu;
  folderButton.m_nAlignStyle = CMFCButton::ALIGN_LEFT;
  if (CMenu* sub = actionMenu.GetSubMenu(0)) actionButton.m_hMenu = sub->m_hMenu;
  folderButton.m_bOSMenu = actionButton.m_bOSMenu = programButton.m_bOSMenu = TRUE;
  actionButton.ShowWindow(SW_HIDE);
  programButton.ShowWindow(SW_HIDE);
  pressbridgeIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_PRESSBRIDGE));
  pcIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(IDI_PC));
  return TRUE;
}

void CGeneralSettings::OnDestroy() {
  folderMenu.DestroyMenu();
  actionMenu.DestroyMenu();
  programMenu.DestroyMenu();
  // The submenus went with their menus, so the buttons must drop the handles they borrowed.
  folderButton.m_hMenu = actionButton.m_hMenu = programButton.m_hMenu = nullptr;
  Default();
}

BOOL CGeneralSettings::OnSetActive() {
  if (CPressbridgeDlg* main = CPressbridgeDlg::instance; main && main->m_hWnd) {
    main->addUserButton.ShowWindow(SW_HIDE);
    main->removeUserButton.ShowWindow(SW_HIDE);
    // An edit left for another page goes on where it was.
    main->saveButton.ShowWindow(editing ? SW_SHOW : SW_HIDE);
    main->cancelButton.ShowWindow(editing ? SW_SHOW : SW_HIDE);
    main->editButton.ShowWindow(editing ? SW_HIDE : SW_SHOW);
  }
  active = true;
  // The rows always show the printer that the texts show; an edit's rows
  // hold the user's ticks.
  if (printer && !(editing && rowsUUID == printer->uuid)) rebuildRows();
  return CPropertyPage::OnSetActive();
}

BOOL CGeneralSettings::OnKillActive() {
  active = false;
  return CPropertyPage::OnKillActive();
}

// The same object changes nothing, a new object for the printer being edited is merged into the
// edit, and anything else, null included, ends the edit with a save before it is shown.
void CGeneralSettings::setPrinter(smart_ptr<model::printer> next) {
  if (next == printer) return;
  if (editing && next && printer && next->uuid == printer->uuid) {
    mergeIntoEdit(next);
    return;
  }
  // This has to come before the assignment, since save writes into `printer`.
  if (editing) save();
  printer = next;
  refresh();
}

// Takes fresh values for the printer under edit without losing the user's changes: it notes what
// differs from the old object, switches to the new one, then puts the noted changes back over it.
void CGeneralSettings::mergeIntoEdit(smart_ptr<model::printer> next) {
  // A field is the user's once it differs from the printer it was taken from.
  const bool nameTouched = nameEdit.GetWindowTextW() != nameOf(printer->displayName);
  const bool locationTouched = locationEdit.GetWindowTextW() != printer->location.wide;
  const bool folderTouched = pendingFolder.wide != printer->directory.wide;
  const bool actionTouched = pendingAction != printer->action || pendingProgram.wide != printer->actionParam.wide;
  std::map<std::string, bool> ticks;
  for (int row = 0; row < attributes.GetItemCount(); ++row) {
    const AttributeItem* item = attributes.itemAt(row);
    // Rows built for another printer say nothing about this one, so no tick is taken from them.
    if (!item || rowsUUID != printer->uuid) continue;
    const int32_t* bits = item->type == 2 ? &printer->color : item->type == 3 ? &printer->landscape
                                                           : item->type == 4 ? &printer->duplex : nullptr;
    // Only ticks that differ from the old printer are noted. If duplex was offered and the user
    // cleared it, ticks["4"] is false and is put back below; an untouched row is not noted and
    // follows the new printer.
    if (bits && item->isOn != ((*bits & model::capabilityOffered) != 0))
      ticks[std::to_string(item->type)] = item->isOn;
    else if (item->type == 5 && item->media && item->isOn != item->media->enabled)
      ticks["media " + item->media->name] = item->isOn;
  }
  // From here on `printer` is the new object, so each comparison with the old values has to be
  // finished above.
  printer = next;
  prefix = printer->displayName.substr(0, 3);
  if (!nameTouched) nameEdit.SetWindowTextW(nameOf(printer->displayName).c_str());
  if (!locationTouched) locationEdit.SetWindowTextW(printer->location.wide.c_str());
  if (!folderTouched) pendingFolder = printer->directory;
  if (!actionTouched) {
    pendingAction = printer->action;
    pendingProgram = printer->actionParam;
  }
  showViewTexts();
  UpdateData(FALSE);
  // This deletes the old row records, which is why the ticks were kept by key and not by row or
  // pointer.
  rebuildRows();
  // rebuildRows has just cleared the flag, and the SetCheck calls below must not pass for the
  // user's clicks.
  filling = true;
  for (int row = 0; row < attributes.GetItemCount(); ++row) {
    AttributeItem* item = attributes.itemAt(row);
    if (!item) continue;
    // The word in front keeps a paper that happens to be named "4" apart from the duplex row,
    // whose key is "4".
    const std::string key = item->type == 5 && item->media ? "media " + item->media->name : std::to_string(item->type);
    auto found = ticks.find(key);
    if (found == ticks.end()) continue;
    item->isOn = found->second;
    attributes.SetCheck(row, item->isOn);
  }
  filling = false;
  showPendingAction();
}

void CGeneralSettings::refresh() {
  // Without a window there are no controls to fill; the printer is merely remembered.
  if (!m_hWnd) return;
  if (!printer) {
    // No row left: nothing is shown rather than a printer that has gone.
    nameText = locationText = folderText = actionText = L"";
    actionLabelText = text(IDS_ACTION);
    attributes.clearRows();
    rowsUUID.clear();
    picture.SetIcon(nullptr);
    UpdateData(FALSE);
    return;
  }
  showViewTexts();
  rebuildRows();
  UpdateData(FALSE);
}

// Fills only the text members; the caller has to run UpdateData(FALSE) before they appear. An
// empty folder or program is shown as the default.
void CGeneralSettings::showViewTexts() {
  // The three bytes that nameOf cuts off are kept here, so that save can put them back in front of
  // the edited name.
  prefix = printer->displayName.substr(0, 3);
  nameText = nameOf(printer->displayName);
  locationText = printer->location.wide;
  folderText = printer->directory.wide.empty() ? text(IDS_DEFAULT) : printer->directory.wide;
  switch (printer->action) {
    case model::actionKeep:
      actionLabelText = text(IDS_ACTION);
      actionText = L"-";
      break;
    case model::actionOpen:
      actionLabelText = text(IDS_OPENWITH_LABEL);
      actionText = printer->actionParam.wide.empty() ? text(IDS_DEFAULT) : printer->actionParam.wide;
      break;
    case model::actionPrint:
      actionLabelText = text(IDS_PRINT);
      actionText = printer->actionParam.wide;
      break;
    default:
      break;
  }
  // An edit keeps its own label until it ends.
  if (editing) actionLabelText = text(IDS_ACTION);
}

// Builds the list anew from `printer`: the features heading and its rows, then the paper heading
// and one row for each medium. The column layout depends on `editing`, so the list's own mode must
// have been switched to match before this runs.
void CGeneralSettings::rebuildRows() {
  attributes.SetRedraw(FALSE);
  // Inserting and ticking rows raises change notifications, which OnAttributeChanged ignores while
  // this is set.
  filling = true;
  attributes.clearRows();
  // Each row carries a record of its own in its item data. The list owns it and clearRows deletes
  // it, so a row must not be removed by DeleteItem alone.
  auto append = [this](int type, bool isOn, smart_ptr<model::media> media) {
    const int row = attributes.InsertItem(attributes.GetItemCount(), L"");
    auto* item = new AttributeItem{type, isOn, media};
    attributes.SetItemData(row, reinterpret_cast<DWORD_PTR>(item));
    if (attributes.editable) attributes.SetCheck(row, isOn);
    return row;
  };
  append(0, false, nullptr);
  const struct {
    int type;
    int32_t bits;
  } features[] = {{2, printer->color}, {4, printer->duplex}, {3, printer->landscape}};
  // capabilityFromWindows decides whether a feature has a row at all, capabilityOffered only
  // whether that row is ticked; a feature that is switched off therefore stays listed.
  for (const auto& f : features)
    if (f.bits & model::capabilityFromWindows) append(f.type, (f.bits & model::capabilityOffered) != 0, nullptr);
  append(1, false, nullptr);
  for (int i = 0; i < static_cast<int>(printer->media.size()); ++i) {
    smart_ptr<model::media> media = printer->mediaAt(i);
    if (!media) continue;
    const int row = append(5, media->enabled, media);
    // The check-box column of an edit pushes the name from column 1 to column 2.
    attributes.SetItemText(row, editing ? 2 : 1, ustring(media->displayName).wide.c_str());
  }
  if (editing) {
    attributes.SetColumnWidth(0, 24);
    attributes.SetColumnWidth(1, 30);
    attributes.SetColumnWidth(2, LVSCW_AUTOSIZE_USEHEADER);
  } else {
    attributes.SetColumnWidth(0, 30);
    attributes.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
  }
  // Records whose rows these are; save and mergeIntoEdit use the ticks only if this matches their
  // printer.
  rowsUUID = printer->uuid;
  attributes.SetRedraw(TRUE);
  // Cleared whatever it was before, so a caller that goes on changing rows has to set it again.
  filling = false;
  updateIcon();
}

// Carries a click on a check box into the row's record, from which save later reads it; the
// printer itself is not touched here.
void CGeneralSettings::OnAttributeChanged(NMHDR* header, LRESULT* result) {
  *result = 0;
  if (filling) return;
  const auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  AttributeItem* item = attributes.itemAt(change->iItem);
  if (!item) return;
  const bool checked = attributes.GetCheck(change->iItem) != 0;
  // Selection and focus changes arrive here too and leave the two equal. After a real click the
  // record is flipped to match the box, so a notification raised by SetCheck would stop at this
  // comparison.
  if (item->isOn != checked) {
    item->isOn = !item->isOn;
    attributes.SetCheck(change->iItem, item->isOn);
  }
}

// Copies the printer's values into the pending ones and swaps the statics for edit fields and
// buttons. Nothing reaches the printer until save, which is what lets cancelEdit simply drop the
// changes.
void CGeneralSettings::beginEdit() {
  if (editing || !printer || !m_hWnd) return;
  // Set before showPendingAction, whose call to updateIcon picks the pending values only during an
  // edit.
  editing = true;
  // Lets save find the right printer in the main list even if `printer` has come to be another
  // one.
  editUUID = printer->uuid;
  nameEdit.SetWindowTextW(nameStatic.GetWindowTextW().c_str());
  locationEdit.SetWindowTextW(locationStatic.GetWindowTextW().c_str());
  actionLabel.SetWindowTextW(text(IDS_ACTION).c_str());
  // The member is changed along with the control, or the next UpdateData(FALSE) would bring the
  // old label back.
  actionLabelText = text(IDS_ACTION);
  pendingFolder = printer->directory;
  pendingAction = printer->action;
  pendingProgram = printer->actionParam;
  showPendingAction();
  nameEdit.ShowWindow(SW_SHOW);
  locationEdit.ShowWindow(SW_SHOW);
  // A printer with actionPrint keeps its folder and action as plain text, with no buttons to
  // change them; its name, location and ticks can still be edited.
  const bool ours = printer->action != model::actionPrint;
  folderButton.ShowWindow(ours ? SW_SHOW : SW_HIDE);
  actionButton.ShowWindow(ours ? SW_SHOW : SW_HIDE);
  folderStatic.ShowWindow(ours ? SW_HIDE : SW_SHOW);
  actionStatic.ShowWindow(ours ? SW_HIDE : SW_SHOW);
  nameStatic.ShowWindow(SW_HIDE);
  locationStatic.ShowWindow(SW_HIDE);
  // Switching the check boxes on can raise notifications while the boxes are still empty, and
  // these would clear the records.
  filling = true;
  attributes.setEditable(true);
  // The new check-box column shows each row's state.
  for (int row = 0; row < attributes.GetItemCount(); ++row)
    if (AttributeItem* item = attributes.itemAt(row); item && item->type >= 2) attributes.SetCheck(row, item->isOn);
  filling = false;
}

// Undoes the swap made by beginEdit and also hides the program button, which showPendingAction may
// have brought up.
void CGeneralSettings::showViewControls() {
  nameEdit.ShowWindow(SW_HIDE);
  locationEdit.ShowWindow(SW_HIDE);
  folderButton.ShowWindow(SW_HIDE);
  actionButton.ShowWindow(SW_HIDE);
  programButton.ShowWindow(SW_HIDE);
  nameStatic.ShowWindow(SW_SHOW);
  locationStatic.ShowWindow(SW_SHOW);
  folderStatic.ShowWindow(SW_SHOW);
  actionStatic.ShowWindow(SW_SHOW);
}

// Ends the edit in a fixed order: name and location, then folder and action, then the ticks, then
// the program's own row, and last the service, which is thus sent the finished printer.
void CGeneralSettings::save() {
  if (!editing) return;
  // Into the printer the edit began on, as its row holds it now; when that
  // row has gone the edit has nothing to go into.
  CPressbridgeDlg* main = CPressbridgeDlg::instance;
  if (main && main->m_hWnd && printer && printer->uuid != editUUID) {
    const int row = main->printerList.findItem(editUUID);
    model::printer* held = row >= 0 ? CPrinterList::printerOf(main->printerList.GetItemData(row)) : nullptr;
    if (!held) {
      cancelEdit();
      return;
    }
    printer = smart_ptr<model::printer>(held);
  }
  // Cleared before anything is written, so a nested call to save returns at once.
  editing = false;
  const std::wstring name = nameEdit.GetWindowTextW();
  // An emptied field is not a change: the old name stays and is shown again. The same goes for the
  // location below.
  if (!name.empty()) {
    nameText = name;
    printer->setDisplayName(prefix + ustring(name).utf8());
  } else {
    nameText = nameOf(printer->displayName);
  }
  nameStatic.SetWindowTextW(nameText.c_str());
  const std::wstring location = locationEdit.GetWindowTextW();
  if (!location.empty()) {
    locationText = location;
    printer->setLocation(ustring(location));
  } else {
    locationText = printer->location.wide;
  }
  locationStatic.SetWindowTextW(locationText.c_str());
  showViewControls();
  // What the service set up prints on paper: its folder and action stay.
  const bool ours = printer->action != model::actionPrint && pendingAction != model::actionPrint;
  if (ours) {
    printer->setDirectory(pendingFolder);
    // The action is a plain field, so the modified mark is set by hand, and only on a real change.
    if (pendingAction != printer->action) {
      printer->action = pendingAction;
      printer->modified = true;
    }
    printer->setActionParam(pendingProgram);
  }
  // Rows built for another printer are never written into this one.
  if (rowsUUID == printer->uuid) {
    for (int row = 0; row < attributes.GetItemCount(); ++row) {
      AttributeItem* item = attributes.itemAt(row);
      if (!item) continue;
      int32_t* bits = item->type == 2 ? &printer->color : item->type == 3 ? &printer->landscape
                                                      : item->type == 4 ? &printer->duplex : nullptr;
      // The bit is flipped only where it differs from the tick, which makes the two equal and
      // leaves the other bits alone. A duplex row that is unticked loses capabilityOffered but
      // keeps capabilityFromWindows, so it is listed again next time.
      if (bits && item->isOn != ((*bits & model::capabilityOffered) != 0)) {
        *bits ^= model::capabilityOffered;
        printer->modified = true;
      } else if (item->type == 5 && item->media) {
        item->media->enabled = item->isOn;
      }
    }
  }
  filling = true;
  // Comes after the ticks have been read; notifications from removing the check boxes must not
  // alter the records that stay in the list.
  attributes.setEditable(false);
  filling = false;
  // Notifications never carry the folder or the program into the program's
  // own row: the user's choice is written there, here.
  if (ours) {
    smart_ptr<model::printer> local = model::printer::findByUUID(printer->uuid);
    // The page may be showing that very object, which then already holds the values; a local row
    // with actionPrint keeps its own.
    if (local && local.get() != printer.get() && local->action != model::actionPrint) {
      local->setDirectory(printer->directory);
      if (local->action != printer->action) {
        local->action = printer->action;
        local->modified = true;
      }
      local->setActionParam(printer->actionParam);
      local->save();
    }
  }
  // Sent even when folder and action were left alone, since name, location and ticks may have
  // changed.
  sendPrinter();
}

void CGeneralSettings::sendPrinter() {
  if (CPressbridgeDlg* main = CPressbridgeDlg::instance)
    main->updatePrinterFromPage(printer, [](int) {});
}

// Drops the pending values by building everything again from `printer`. The flag and the check-box
// column have to go first, because refresh chooses its label and column layout by them.
void CGeneralSettings::cancelEdit() {
  if (!editing) return;
  editing = false;
  editUUID.clear();
  filling = true;
  attributes.setEditable(false);
  filling = false;
  refresh();
  showViewControls();
}

void CGeneralSettings::OnFolderButton() {
  if (folderButton.m_nMenuResult == ID_FOLDER_DEFAULT) {
    // An empty path stands for the default folder. If the chooser below is cancelled, the pending
    // folder stays as it was.
    pendingFolder = ustring();
  } else {
    CFolderDialog chooser;
    if (chooser.DoModal() == IDOK) pendingFolder = ustring(chooser.GetFolderPath());
  }
  showPendingAction();
}

void CGeneralSettings::OnActionButton() {
  if (actionButton.m_nMenuResult == ID_ACTION_NOTHING)
    pendingAction = model::actionKeep;
  else if (actionButton.m_nMenuResult == ID_ACTION_OPENWITH)
    pendingAction = model::actionOpen;
  // Any choice clears the program, so choosing to open with a program again goes back to the
  // default one.
  pendingProgram = ustring();
  showPendingAction();
}

void CGeneralSettings::OnProgramButton() {
  // A program has a meaning only for actionOpen; with another action the click changes nothing.
  if (pendingAction == model::actionOpen) {
    if (programButton.m_nMenuResult == ID_PROGRAM_DEFAULT) {
      pendingProgram = ustring();
    } else {
      MyFileDialog chooser;
      if (chooser.DoModal() == IDOK) pendingProgram = ustring(chooser.GetPathName());
    }
  }
  showPendingAction();
}

// Brings the buttons and the icon in line with the pending values; the handlers that change one
// call this afterwards.
void CGeneralSettings::showPendingAction() {
  folderButton.SetWindowTextW(pendingFolder.wide.empty() ? text(IDS_DEFAULT).c_str() : pendingFolder.wide.c_str());
  switch (pendingAction) {
    case model::actionKeep:
      programButton.ShowWindow(SW_HIDE);
      actionButton.SetWindowTextW(text(IDS_NOTHING).c_str());
      break;
    case model::actionOpen: {
      // Attached here, when the button is about to be shown, rather than with the other two menus
      // in OnInitDialog.
      if (CMenu* sub = programMenu.GetSubMenu(0)) programButton.m_hMenu = sub->m_hMenu;
      const std::wstring& path = pendingProgram.wide;
      // The button shows the file name alone: for "/opt/tools/view" the last slash is at 10 and
      // the text from 11 on is "view". A path without a slash is shown whole.
      const size_t slash = path.find_last_of(L"/\\");
      const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
      programButton.SetWindowTextW(path.empty() ? text(IDS_DEFAULT).c_str() : file.c_str());
      programButton.ShowWindow(SW_SHOW);
      actionButton.SetWindowTextW(text(IDS_OPENWITH).c_str());
      break;
    }
    case model::actionPrint:
      actionButton.SetWindowTextW(L"");
      break;
    default:
      break;
  }
  updateIcon();
}

// Puts the icon into the picture first and destroys the previous program icon after that, so the
// control is never left with a dead handle. It does not take over the new icon; a caller that owns
// it stores it in programIcon afterwards.
void CGeneralSettings::showIcon(HICON icon) {
  picture.SetIcon(icon);
  if (programIcon && programIcon != icon) {
    DestroyIcon(programIcon);
    programIcon = nullptr;
  }
}

// Chooses the picture by action: the program's own icon for keeping and printing, the computer for
// the default program, otherwise the icon of the chosen program.
void CGeneralSettings::updateIcon() {
  if (!printer || !picture.m_hWnd) return;
  // During an edit the icon follows the choice not yet saved.
  const int action = editing ? pendingAction : printer->action;
  const std::wstring program = editing ? pendingProgram.wide : printer->actionParam.wide;
  if (action == model::actionKeep || action == model::actionPrint) {
    if (pressbridgeIcon) showIcon(pressbridgeIcon);
  } else if (action == model::actionOpen && program.empty()) {
    if (pcIcon) showIcon(pcIcon);
  } else if (action == model::actionOpen) {
    SHFILEINFOW info{};
    // If the icon cannot be had at this or a later step, the picture shown before stays.
    if (!SHGetFileInfoW(program.c_str(), 0, &info, sizeof info, SHGFI_SYSICONINDEX)) return;
    HIMAGELIST list = nullptr;
    if (SHGetImageList(SHIL_EXTRALARGE, IID_IImageList, reinterpret_cast<void**>(&list)) != S_OK || !list) return;
    HICON icon = ImageList_GetIcon(list, info.iIcon, ILD_TRANSPARENT);
    if (!icon) return;
    showIcon(icon);
    // ImageList_GetIcon makes an icon that the caller must destroy. It is stored only after
    // showIcon, which needs the old handle here to free it; stored earlier, the old icon would
    // leak.
    programIcon = icon;
  }
}
