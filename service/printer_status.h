// A Windows printer's status bits as an IPP printer-state and the bit set of
// printer-state-reasons stored in a printer row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <windows.h>
#include <winspool.h>
#include "data/printer.h"

namespace pressbridge {

// Bits of model::printer::reasons, in the order the keywords are listed.
enum : int32_t {
  reasonOther = 0x1,
  reasonCoverOpen = 0x2,
  reasonInputTrayMissing = 0x4,
  reasonMarkerSupplyEmpty = 0x8,
  reasonMarkerSupplyLow = 0x10,
  reasonMarkerWasteAlmostFull = 0x20,
  reasonMarkerWasteFull = 0x40,
  reasonMediaEmpty = 0x80,
  reasonMediaJam = 0x100,
  reasonMediaLow = 0x200,
  reasonMediaNeeded = 0x400,
  reasonOffline = 0x800,
  reasonPaused = 0x1000,
  reasonSpoolAreaFull = 0x2000,
  reasonTonerEmpty = 0x4000,
  reasonTonerLow = 0x8000,
};

struct printer_state {
  int32_t state;    // 3 idle or 4 processing
  int32_t reasons;  // the bits above
};

// The state and reasons that a Windows status gives.
printer_state printerStateFromStatus(DWORD status);

// A driver name split at its first blank: make before it, model after it;
// without a blank the whole name is the model and the make is empty.
void splitDriverName(const std::wstring& driver, std::wstring& make, std::wstring& model);

// Brings the printer's state and reasons in line with the record's status
// and, when the printer has neither make nor model, takes them from the
// record's driver name. Returns the printer's modified mark afterwards.
bool applyPrinterState(const PRINTER_INFO_2W& record, model::printer& printer);

// True when applyPrinterState would change the printer; the printer is left
// as it is.
bool printerStateDiffers(const PRINTER_INFO_2W& record, const model::printer& printer);

}  // namespace pressbridge
