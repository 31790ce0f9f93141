// The main window's printer rows: the virtual printers made at the first
// connect and published at every connect, the list kept from the service's
// notifications, and the "+", "-", "Edit", "Cancel" and "Save" buttons.
#include <shlobj.h>

#include <cstring>

#include "client/CPressbridgeDlg.h"
#include "client/resource.h"
#include "core/log.h"
#include "core/utility.h"

using namespace pressbridge;

namespace {

// Keeps the main window's rows, the local printer table and the service in step. Connecting makes
// the first printers once and publishes the whole table; after that, notifications update or
// remove rows and refresh the pages. A row owns a heap cell in its item data, which
// deletePrinterRow frees. The buttons add, remove and edit printers, with pendingNewPrinter
// marking one that has a row but is not saved yet. Rows move when the list is sorted or shortened,
// so they are found again by uuid after such steps.
enum virtualKind { openOnMyPC, sendToDropbox, newPrinter };

// Only builds the printer: serviceDidConnect saves it at once, while OnAddPrinterButton just gives
// it a row until the user saves. The kind is the index into the three arrays, so their order must
// follow the enum.
smart_ptr<model::printer> makeVirtualPrinter(virtualKind kind) {
  static const char* const names[] = {"open_on_my_pc", "send_to_dropbox", "new_printer"};
  static const char* const symbols[] = {"\xEE\x80\x8C", "\xEE\x81\x89", "\xEE\x80\x8C"};
  static const char* const titles[] = {"Open On My PC @ ", "Send To Dropbox @ ", "New Printer @ "};
  const std::string host = hostName().utf8();
  smart_ptr<model::printer> p(new model::printer());
  p->uuid = createUUID();
  p->setName(ustring(names[kind]));
  // On a host named "desk" the first kind becomes the symbol followed by "Open On My PC @ desk";
  // the symbol takes the three bytes that shownName cuts off.
  p->setDisplayName(std::string(symbols[kind]) + titles[kind] + host);
  p->setLocation(ustring("Pressbridge @ " + host));
  p->setMake(ustring("Pressbridge"));
  p->setModel(ustring("Virtual Printer"));
  p->formats = model::printer::defaultFormats();
  p->media.clear();
  // Each entry is copied, so that the printer does not share media objects with the default list.
  for (const model::media_ptr& m : model::media::defaultMedia()) p->media.push_back(model::media_ptr(new model::media(*m)));
  p->color = kind == newPrinter ? 0 : model::capabilityOffered;
  p->landscape = p->duplex = p->copy = 0;
  p->action = kind == openOnMyPC ? model::actionOpen : model::actionKeep;
  p->autoCreated = false;
  p->modified = true;
  return p;
}

// The display name as the list shows it: without its three-byte symbol.
std::string shownName(const std::string& displayName) {
  // A name of three bytes or fewer has nothing after the symbol and gives an empty text, which
  // also keeps substr within range.
  return displayName.size() > 3 ? displayName.substr(3) : std::string();
}

bool isFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The error value has every bit set, the folder bit too, so without the first test a missing
  // path would pass as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void CPressbridgeDlg::serviceDidConnect() {
  setConnecting(false);
  // From here on the service may hand this program its jobs.
  PB_LOG(log::info, "CPressbridgeDlg::serviceDidConnect", "connected to the service");
  CWinApp* app = AfxGetApp();
  // A missing value counts as 1, so this runs at the first connect. It is set to 0 afterwards even
  // if the table already had printers, and a user who deletes the made ones does not get them
  // back.
  if (app && app->GetProfileIntW(L"Preferences", L"SetupPrinters", 1) != 0) {
    auto rows = model::printer::all();
    if (!rows.current()) {
      makeVirtualPrinter(openOnMyPC)->save();
      if (!dropboxFolder().wide.empty()) {
        smart_ptr<model::printer> dropbox = makeVirtualPrinter(sendToDropbox);
        dropbox->setDirectory(dropboxFolder());
        dropbox->save();
      }
    }
    app->WriteProfileInt(L"Preferences", L"SetupPrinters", 0);
  }
  // A new pass over the table, begun after the set-up, so that printers just made are published
  // too.
  auto rows = model::printer::all();
  for (smart_ptr<model::printer> p = rows.current(); p; p = rows.next()) updatePrinter(p, [](int) {});
}

ustring CPressbridgeDlg::dropboxFolder() {
  wchar_t documents[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents))) return ustring();
  const std::wstring a = std::wstring(documents) + L"/Dropbox/";
  const std::wstring b = std::wstring(documents) + L"/My Dropbox/";
  std::wstring folder = isFolder(a) ? a : isFolder(b) ? b : std::wstring();
  if (folder.empty()) return ustring();
  folder += L"Pressbridge";
  // An existing folder is taken as it is, so calling this twice is harmless. An empty result, here
  // or above, makes serviceDidConnect leave out the Dropbox printer.
  if (!isFolder(folder) && !CreateDirectoryW(folder.c_str(), nullptr)) return ustring();
  return ustring(folder);
}

int CPressbridgeDlg::comparePrinters(LPARAM a, LPARAM b, LPARAM) {
  // SortItems passes the rows' item data, not their numbers. A row without a printer compares as
  // an empty name and sorts first.
  model::printer* first = CPrinterList::printerOf(static_cast<DWORD_PTR>(a));
  model::printer* second = CPrinterList::printerOf(static_cast<DWORD_PTR>(b));
  const std::string x = first ? shownName(first->displayName) : std::string();
  const std::string y = second ? shownName(second->displayName) : std::string();
  // Raw bytes up to the first difference or the terminating zero.
  const auto* p = reinterpret_cast<const unsigned char*>(x.c_str());
  const auto* q = reinterpret_cast<const unsigned char*>(y.c_str());
  for (;; ++p, ++q) {
    // The bytes are unsigned, so non-ASCII letters come after ASCII ones, and case counts: "Zoo"
    // (0x5A) comes before "office" (0x6F). "Ab" comes before "Abc", as its ending zero is less
    // than "c".
    if (*p != *q) return *p < *q ? -1 : 1;
    if (*p == 0) return 0;
  }
}

void CPressbridgeDlg::showPrinterOnPages(const smart_ptr<model::printer>& printer) {
  generalPage.setPrinter(printer);
  securityPage.printer = printer;
  securityPage.refresh();
}

void CPressbridgeDlg::selectRow(int row) {
  // After the last of five rows (row 4) is deleted, 4 becomes 3. In an empty list the result is
  // -1, and the pages and buttons get a null printer.
  if (row >= printerList.GetItemCount()) row = printerList.GetItemCount() - 1;
  model::printer* p = row >= 0 ? CPrinterList::printerOf(printerList.GetItemData(row)) : nullptr;
  if (row >= 0) printerList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
  // The list may have moved its selection there itself, which it does not
  // report as a change: the pages are told here.
  showPrinterOnPages(smart_ptr<model::printer>(p));
  enablePrinterButtons(p);
}

bool CPressbridgeDlg::receivedDocuments(const std::string& uuid) {
  CWinApp* app = AfxGetApp();
  return app && app->GetProfileIntW(L"Documents", ustring(uuid).wide.c_str(), 0) != 0;
}

void CPressbridgeDlg::noteDocumentReceived(const std::string& uuid) {
  // Written once for each printer, not at every job; the value is what makes OnRemovePrinterButton
  // ask first.
  if (CWinApp* app = AfxGetApp(); app && !receivedDocuments(uuid))
    app->WriteProfileInt(L"Documents", ustring(uuid).wide.c_str(), 1);
}

void CPressbridgeDlg::deletePrinterRow(int row) {
  // The row's item data holds the pointer to its cell, so the cell is freed first. The data is
  // then cleared so that nothing reading the row during DeleteItem meets a freed cell.
  delete reinterpret_cast<CPrinterList::cell*>(printerList.GetItemData(row));
  printerList.SetItemData(row, 0);
  printerList.DeleteItem(row);
}

void CPressbridgeDlg::printersWereUpdated(const printer_list& printers) {
  for (const smart_ptr<model::printer>& p : printers) {
    if (!p) continue;
    if (!p->exists) {
      printersWereRemoved(printer_list{p});
      continue;
    }
    smart_ptr<model::printer> local = model::printer::findByUUID(p->uuid);
    const int row = printerList.findItem(p->uuid);
    if (local) {
      // What runs on this desktop stays the user's own choice: a
      // notification never changes it.
      const int32_t action = local->action;
      // Taken before update(), which copies the notification over the local printer; afterwards
      // they are put back.
      const ustring actionParam = local->actionParam, directory = local->directory, owner = local->owner;
      local->update(*p);
      local->action = action;
      local->actionParam = actionParam;
      local->directory = directory;
      local->owner = owner;
      local->modified = true;
      local->save();
      // The row's cell will hold p, not local, so p needs the user's choices as well for the pages
      // to show them.
      p->action = action;
      p->actionParam = actionParam;
      p->directory = directory;
    }
    const std::wstring text = ustring(shownName(p->displayName)).wide;
    if (row == -1) {
      // The place does not matter, since the sort below moves the row. The item data must be set
      // before that sort, because comparePrinters reads the name from it.
      const int added = printerList.InsertItem(0, L"");
      printerList.SetItemText(added, 2, text.c_str());
      printerList.SetItemData(added, reinterpret_cast<DWORD_PTR>(new CPrinterList::cell(p)));
      printerList.SetColumnWidth(0, 24);
      printerList.SetColumnWidth(1, 235);
      printerList.SetColumnWidth(2, 24);
      printerList.SortItems(comparePrinters, 0);
    } else {
      auto* held = reinterpret_cast<CPrinterList::cell*>(printerList.GetItemData(row));
      if (held)
        *held = p;
      else
        printerList.SetItemData(row, reinterpret_cast<DWORD_PTR>(new CPrinterList::cell(p)));
      if (printerList.GetItemText(row, 2) != text) printerList.SetItemText(row, 2, text.c_str());
      printerList.RedrawItems(row, row);
      // The pages still hold the previous printer object, so they are handed the new one if its
      // row is selected.
      if (row == printerList.GetNextItem(-1, LVNI_SELECTED)) showPrinterOnPages(p);
    }
  }
  if (printerList.GetNextItem(-1, LVNI_SELECTED) == -1) printerList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
}

void CPressbridgeDlg::printersWereRemoved(const printer_list& printers) {
  for (const smart_ptr<model::printer>& p : printers) {
    if (!p) continue;
    const int row = printerList.findItem(p->uuid);
    if (row < 0) continue;
    // Noted now, because cancelling an edit can change the selection.
    const bool selected = row == printerList.GetNextItem(-1, LVNI_SELECTED);
    // An edit of a printer that has gone has nothing left to save into.
    if (generalPage.editing && generalPage.editUUID == p->uuid) OnCancelButton();
    // If this was the new printer not yet saved, OnCancelButton has deleted its row already and
    // nothing is found.
    const int at = printerList.findItem(p->uuid);
    if (at < 0) continue;
    deletePrinterRow(at);
    if (selected) selectRow(at);
  }
}

void CPressbridgeDlg::OnAddPrinterButton() {
  // An edit still open is saved first, before the pages turn to the new printer.
  generalPage.save();
  smart_ptr<model::printer> p = makeVirtualPrinter(newPrinter);
  const int row = printerList.InsertItem(0, L"");
  printerList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
  printerList.SetItemText(row, 2, ustring(shownName(p->displayName)).wide.c_str());
  printerList.SetItemData(row, reinterpret_cast<DWORD_PTR>(new CPrinterList::cell(p)));
  // Item data is no state change here: the pages are told directly.
  showPrinterOnPages(p);
  removePrinterButton.EnableWindow(TRUE);
  printerList.SetColumnWidth(0, 24);
  printerList.SetColumnWidth(1, 235);
  printerList.SetColumnWidth(2, 24);
  printerList.SortItems(comparePrinters, 0);
  // Until Save the printer exists only in its row. The uuid is kept because the sort has moved the
  // row, and Cancel and Save must find it again.
  pendingNewPrinter = 1;
  pendingNewPrinterUUID = p->uuid;
  sheet.SetActivePage(&generalPage);
  generalPage.beginEdit();
  editButton.ShowWindow(SW_HIDE);
  saveButton.ShowWindow(SW_SHOW);
  cancelButton.ShowWindow(SW_SHOW);
}

void CPressbridgeDlg::OnRemovePrinterButton() {
  const int row = printerList.GetNextItem(-1, LVNI_SELECTED);
  if (row < 0) return;
  // Held in a smart_ptr because p is still needed after deletePrinterRow has freed the row's cell.
  smart_ptr<model::printer> p(CPrinterList::printerOf(printerList.GetItemData(row)));
  if (!p || p->autoCreated) return;
  // A printer that documents came to is asked about: its name is how phones find it.
  if (receivedDocuments(p->uuid)) {
    wchar_t question[512];
    swprintf(question, 512, AfxLoadString(IDS_REMOVE_PRINTER).c_str(), ustring(shownName(p->displayName)).wide.c_str());
    if (::MessageBoxW(m_hWnd, question, L"Pressbridge", MB_YESNO | MB_ICONWARNING) != IDYES) return;
  }
  if (generalPage.editing) OnCancelButton();
  // Cancelling the edit may have deleted a new printer's row, either this one or one above it: row
  // 5 would then be row 4.
  const int at = printerList.findItem(p->uuid);
  if (at < 0) return;
  smart_ptr<model::printer> local = model::printer::findByUUID(p->uuid);
  // Withdrawn at once, not only when this connection closes.
  server_stub::removePrinter(p, [](int) {});
  deletePrinterRow(at);
  if (local) local->remove();
  if (CWinApp* app = AfxGetApp(); app && receivedDocuments(p->uuid))
    app->WriteProfileInt(L"Documents", ustring(p->uuid).wide.c_str(), 0);
  // The next row takes the removed one's place, on the pages too.
  selectRow(at);
}

void CPressbridgeDlg::OnEditButton() {
  if (!editButton.IsWindowEnabled()) return;
  showNotice(L"");
  generalPage.beginEdit();
  // beginEdit may not start an edit; the buttons change only when it did.
  if (!generalPage.editing) return;
  editButton.ShowWindow(SW_HIDE);
  saveButton.ShowWindow(SW_SHOW);
  cancelButton.ShowWindow(SW_SHOW);
}

void CPressbridgeDlg::OnCancelButton() {
  generalPage.cancelEdit();
  editButton.ShowWindow(SW_SHOW);
  saveButton.ShowWindow(SW_HIDE);
  cancelButton.ShowWindow(SW_HIDE);
  if (pendingNewPrinter) {
    const int row = printerList.findItem(pendingNewPrinterUUID);
    // Cleared before the row goes, so that nothing run by the deletion or the new selection takes
    // the printer as still pending.
    pendingNewPrinter = 0;
    if (row >= 0) {
      deletePrinterRow(row);
      // In a list that is now empty selectRow turns 0 into -1 and clears the pages.
      selectRow(0);
    }
  }
  pendingNewPrinter = 0;
}

void CPressbridgeDlg::OnSaveButton() {
  // A new printer is saved first, so that the lookup by uuid further down can find a local row to
  // receive the edits.
  if (pendingNewPrinter) {
    const int row = printerList.findItem(pendingNewPrinterUUID);
    if (model::printer* p = row >= 0 ? CPrinterList::printerOf(printerList.GetItemData(row)) : nullptr) p->save();
  }
  // The edit belongs to the printer shown when it began, wherever its row is now.
  const std::string edited = generalPage.editUUID;
  generalPage.save();
  // The user's edits of what runs on this desktop go into the local row
  // here: the service's notifications never bring them.
  const int row = edited.empty() ? -1 : printerList.findItem(edited);
  if (model::printer* p = row >= 0 ? CPrinterList::printerOf(printerList.GetItemData(row)) : nullptr) {
    smart_ptr<model::printer> local = model::printer::findByUUID(p->uuid);
    // When the table hands back the very object the row holds, there is nothing to copy.
    if (local && local.get() != p) {
      // The action is assigned directly, so modified is set by hand; the other two values go
      // through their setters.
      if (local->action != p->action) local->action = p->action, local->modified = true;
      local->setActionParam(p->actionParam);
      local->setDirectory(p->directory);
      local->save();
    }
  }
  saveButton.ShowWindow(SW_HIDE);
  cancelButton.ShowWindow(SW_HIDE);
  editButton.ShowWindow(SW_SHOW);
  pendingNewPrinter = 0;
  // The edit may have changed the name, and with it the row's place.
  printerList.SortItems(comparePrinters, 0);
}
