// What the spooler and GDI parts of the layer know about one CUPS queue:
// its capabilities, paper list and defaults, read from its IPP attributes,
// and the Windows status and attribute bits made from its state.
#pragma once
#include <windows.h>
#include <cups/cups.h>
#include <memory>
#include <string>
#include <vector>

namespace pb::spool {

// One paper as Windows sees it: a size with one set of margins. A size the
// printer offers both with margins and borderless is two papers.
struct Paper {
  WORD id = 0;          // DMPAPER number, or ours above DMPAPER_USER
  int width = 0;        // hundredths of a millimetre, portrait
  int length = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // margins, same unit
  std::string keyword;  // PWG media name ("iso_a4_210x297mm")
  bool borderless() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

struct Printer {
  std::string name;
  bool color = false;
  bool duplex = false;
  bool landscape = false;
  int maxCopies = 1;
  std::vector<Paper> papers;
  // Defaults.
  size_t defaultPaper = 0;  // index into papers (papers may be empty)
  short orientation = DMORIENT_PORTRAIT;
  short sides = DMDUP_SIMPLEX;
  bool colorDefault = false;
  short copies = 1;
  short xdpi = 300, ydpi = 300;

  const Paper* paperById(int id) const;
  // Tenths of a millimetre, as a device mode gives them; within 1 mm.
  const Paper* paperBySize(int width, int length) const;
};

// The standard paper id for a size in hundredths of a millimetre (within
// 1 mm), or 0 when Windows has none for it.
WORD standardPaperId(int width, int length);

// The printer groups of an IPP response, each as its attributes.
using AttributeGroup = std::vector<ipp_attribute_t*>;
std::vector<AttributeGroup> printerGroups(ipp_t* response);
// The string values of an attribute (none for a null one).
std::vector<std::string> stringValues(ipp_attribute_t* a);
// The printer as described by one printer group.
Printer printerFromAttributes(const AttributeGroup& group);
// The attributes printerFromAttributes reads, for requested-attributes.
extern const char* const capabilityAttributes[];
extern const size_t capabilityAttributeCount;

// Windows status bits from printer-state, printer-state-reasons and the
// CUPS printer-type bits.
DWORD printerStatus(int state, const std::vector<std::string>& reasons, unsigned cupsType);
// Windows attribute bits from the CUPS printer-type bits.
DWORD printerAttributes(unsigned cupsType);

// --- device modes -----------------------------------------------------------

// Our private block after the public fields of a device mode.
struct DevModeExtra {
  uint32_t magic;
  int32_t width, length;  // hundredths of a millimetre, portrait
  int32_t left, top, right, bottom;
  char keyword[64];
};
constexpr uint32_t devModeMagic = 0x50424431;  // "PBD1"
constexpr size_t devModeSize = sizeof(DEVMODEW) + sizeof(DevModeExtra);

// The printer's defaults, merged with the fields that 'in' marks in its
// dmFields (null: the defaults alone). Writes devModeSize bytes.
void buildDevMode(const Printer& printer, const DEVMODEW* in, DEVMODEW* out);
// The paper a device mode built by buildDevMode stands for.
Paper paperOfDevMode(const DEVMODEW* mode);
// Bytes of a device mode given by a caller that may be read safely: 0 when
// it is not a device mode at all.
size_t devModeBytes(const DEVMODEW* mode);

// --- the CUPS server ----------------------------------------------------------

// Sends a request on this thread's connection to the local CUPS server
// (cupsDoRequest frees it). Null with SetLastError when the server does not
// answer; otherwise the response, whatever its status.
ipp_t* doRequest(ipp_t* request, const char* resource = "/");
// The printer-uri of a queue on the local CUPS server.
std::string queueUri(const std::string& name);
// SetLastError for an IPP status that is an error; returns FALSE.
BOOL failWithStatus(ipp_status_t status);
// Reads one queue's capabilities; null with SetLastError
// (ERROR_INVALID_PRINTER_NAME for a queue CUPS does not know).
std::shared_ptr<const Printer> fetchPrinter(const std::string& name);
// The capabilities of a queue: those of the calling thread's latest handle
// open on it, else of the oldest handle open on it, else read now.
std::shared_ptr<const Printer> printerNamed(const std::wstring& name);
// The queue of an open printer handle, or null (ERROR_INVALID_HANDLE).
std::shared_ptr<const Printer> printerOfHandle(HANDLE printer);
// True when the handle is an open printer or print server handle.
bool isPrinterHandle(HANDLE handle);

std::string narrow(const wchar_t* text);
std::wstring widen(const char* text);

}  // namespace pb::spool
