// DeviceCapabilitiesW from the queue's IPP attributes.
#include <cstring>
#include "winspool/cups_printer.h"

using namespace pb::spool;

namespace {
// Answers each capability query from the queue's cached or freshly read description, which
// printerNamed supplies. The three paper queries walk the same papers vector in the same order, so
// entry i of the ids, the sizes and the names describes one paper. With a null output they give
// the count alone, which tells the caller how much room to allocate; the caller's buffer must hold
// that many entries, since no length is passed in.
constexpr size_t paperNameLength = 64;

std::wstring paperName(const Paper& p) {
  pwg_media_t* pwg = pwgMediaForPWG(p.keyword.c_str());
  // The PPD name is shorter and more familiar than the PWG keyword, which serves when the lookup
  // finds none.
  std::string name = pwg && pwg->ppd ? pwg->ppd : p.keyword;
  if (p.borderless()) name += " Borderless";
  return widen(name.c_str());
}
}  // namespace

int DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput, const DEVMODEW* pDevMode) {
  if (!pDevice || !*pDevice) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return 0;
  }
  // A failure is 0 rather than -1: callers take a count from the first call
  // and allocate it.
  auto printer = printerNamed(pDevice);
  if (!printer) return 0;
  const auto& papers = printer->papers;
  const int count = static_cast<int>(papers.size());
  switch (fwCapability) {
    case DC_PAPERS:
      if (pOutput) {
        auto* ids = reinterpret_cast<WORD*>(pOutput);
        for (int i = 0; i < count; ++i) ids[i] = papers[i].id;
      }
      return count;
    case DC_PAPERSIZE:
      if (pOutput) {
        auto* sizes = reinterpret_cast<POINT*>(pOutput);
        for (int i = 0; i < count; ++i) {
          // Hundredths of a millimetre become tenths, rounded to nearest: 10477 gives 10482 / 10 =
          // 1048.
          sizes[i].x = (papers[i].width + 5) / 10;
          sizes[i].y = (papers[i].length + 5) / 10;
        }
      }
      return count;
    case DC_PAPERNAMES:
      if (pOutput) {
        for (int i = 0; i < count; ++i) {
          wchar_t* dst = pOutput + i * paperNameLength;
          std::wmemset(dst, 0, paperNameLength);
          std::wstring name = paperName(papers[i]);
          // Copies at most 63 characters, so the zero fill always leaves a terminator.
          std::wmemcpy(dst, name.c_str(), std::min(name.size(), paperNameLength - 1));
        }
      }
      return count;
    case DC_COLORDEVICE:
      return printer->color ? 1 : 0;
    case DC_ORIENTATION:
      // Landscape is portrait turned by 90 degrees.
      return printer->landscape ? 90 : 0;
    case DC_DUPLEX:
      return printer->duplex ? 1 : 0;
    case DC_COPIES:
      return printer->maxCopies;
    case DC_COLLATE:
      return 1;
    case DC_SIZE:
      return sizeof(DEVMODEW);
    case DC_EXTRA:
      return sizeof(DevModeExtra);
    case DC_VERSION:
      return DM_SPECVERSION;
    case DC_FIELDS:
      return DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE | DM_COPIES |
             DM_PRINTQUALITY | DM_YRESOLUTION | DM_COLOR | DM_COLLATE | (printer->duplex ? DM_DUPLEX : 0);
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return -1;
  }
}
