// Windows printer status bits to IPP printer-state and printer-state-reasons.
#include "service/printer_status.h"

#include "service/PressbridgeService.h"

namespace pressbridge {


namespace {

constexpr int32_t keep = -1;     // the rule leaves the state alone
constexpr int32_t clearAll = -1; // the rule clears every reason

struct rule {
  DWORD status;
  int32_t state;  // or keep
  int32_t add;    // reason bits added, or clearAll
};

// Applied in this order: a later rule overrides what an earlier one set, so
// printing clears the paused reason while low toner survives printing.
const rule rules[] = {
    {PRINTER_STATUS_BUSY, 4, 0},
    {PRINTER_STATUS_DOOR_OPEN, keep, reasonCoverOpen},
    {PRINTER_STATUS_IO_ACTIVE, 4, 0},
    {PRINTER_STATUS_NO_TONER, keep, reasonTonerEmpty},
    {PRINTER_STATUS_NOT_AVAILABLE, keep, reasonOffline},
    {PRINTER_STATUS_OFFLINE, keep, reasonOffline},
    {PRINTER_STATUS_OUTPUT_BIN_FULL, keep, reasonMarkerWasteFull},
    {PRINTER_STATUS_PAPER_JAM, keep, reasonMediaJam},
    {PRINTER_STATUS_PAPER_OUT, keep, reasonMediaEmpty},
    {PRINTER_STATUS_PAPER_PROBLEM, keep, reasonMediaLow},
    {PRINTER_STATUS_PAUSED, 4, reasonPaused},
    {PRINTER_STATUS_PRINTING, 4, clearAll},
    {PRINTER_STATUS_PROCESSING, 4, clearAll},
    {PRINTER_STATUS_TONER_LOW, keep, reasonTonerLow},
    {PRINTER_STATUS_WAITING, 3, clearAll},
    {PRINTER_STATUS_WARMING_UP, 3, clearAll},
};

}  // namespace

printer_state printerStateFromStatus(DWORD status) {
  printer_state result = {3, 0};
  for (const rule& r : rules) {
    if (!(status & r.status)) continue;
    if (r.state != keep) result.state = r.state;
    if (r.add == clearAll)
      result.reasons = 0;
    else
      result.reasons |= r.add;
  }
  return result;
}

void splitDriverName(const std::wstring& driver, std::wstring& make, std::wstring& model) {
  const size_t blank = driver.find(L' ');
  if (blank == std::wstring::npos) {
    make.clear();
    model = driver;
    return;
  }
  make = driver.substr(0, blank);
  model = driver.substr(blank + 1);
}

namespace {

// Make and model from the driver name, for a printer that has neither.
bool driverNameApplies(const PRINTER_INFO_2W& record, const model::printer& printer, std::wstring& make,
                       std::wstring& model) {
  if (!printer.make.wide.empty() || !printer.model.wide.empty()) return false;
  if (record.pDriverName == nullptr || record.pDriverName[0] == L'\0') return false;
  splitDriverName(record.pDriverName, make, model);
  return true;
}

}  // namespace

bool applyPrinterState(const PRINTER_INFO_2W& record, model::printer& printer) {
  const printer_state next = printerStateFromStatus(record.Status);
  if (next.state != printer.state || next.reasons != printer.reasons) {
    printer.state = next.state;
    printer.reasons = next.reasons;
    printer.modified = true;
  }
  std::wstring make, model;
  if (driverNameApplies(record, printer, make, model)) {
    printer.setMake(ustring(make));
    printer.setModel(ustring(model));
  }
  return printer.modified;
}

bool printerStateDiffers(const PRINTER_INFO_2W& record, const model::printer& printer) {
  const printer_state next = printerStateFromStatus(record.Status);
  if (next.state != printer.state || next.reasons != printer.reasons) return true;
  std::wstring make, model;
  return driverNameApplies(record, printer, make, model) && (!make.empty() || !model.empty());
}

}  // namespace pressbridge

bool PressbridgeService::updatePrinterState(const PRINTER_INFO_2W& info,
                                            pressbridge::smart_ptr<pressbridge::model::printer> printer) {
  if (!printer) return false;
  return pressbridge::applyPrinterState(info, *printer);
}
