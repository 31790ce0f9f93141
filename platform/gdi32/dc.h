// The printer device context behind an HDC.
#pragma once
#include <windows.h>
#include <memory>
#include <vector>
#include "winspool/cups_printer.h"

struct HDC__ {
  std::shared_ptr<const pb::spool::Printer> printer;
  std::vector<BYTE> devMode;  // pb::spool::devModeSize bytes, built for printer
  const DEVMODEW* mode() const { return reinterpret_cast<const DEVMODEW*>(devMode.data()); }
};

namespace pb::gdi {
// The device context behind an HDC, or null (ERROR_INVALID_HANDLE) for one
// that is not open. Valid until DeleteDC.
HDC__* lookupDC(HDC hdc);
}  // namespace pb::gdi
