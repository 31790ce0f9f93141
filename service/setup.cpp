// Keeps the printer table in step with the computer's printers: one pass at a
// time on a worker thread, every change stored on the main thread.
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>
#include <winspool.h>
#include "core/log.h"
#include "core/runloop.h"
#include "core/thread.h"
#include "core/utility.h"
#include "service/PressbridgeService.h"
#include "service/printer_status.h"

using pressbridge::smart_ptr;
using pressbridge::model::margins;
using pressbridge::model::media;
using pressbridge::model::media_ptr;
using pressbridge::model::printer;
namespace log = pressbridge::log;

namespace {

// Margins of every size that is not a photo size, and of a photo size whose
// paper has a physical offset: a quarter inch.
constexpr int defaultMargin = 635;

// Windows paper ids taken as built-in sizes by number.
struct paper_type {
  int id;
  // The number that media::findByType and media::mediaByType take.
  int type;
};
// While a printer is built, a paper listed here is matched by its id alone and its reported size
// is not looked at; an id missing here is matched by its dimensions.
const paper_type paperTypes[] = {
    {DMPAPER_LETTER, 5}, {DMPAPER_LEGAL, 4}, {DMPAPER_A4, 0}, {DMPAPER_A5, 1},
    {DMPAPER_ENV_10, 6}, {DMPAPER_ENV_DL, 3}, {DMPAPER_A6, 2},
};
// Has to equal the type given to DMPAPER_LETTER above; buildPrinter falls back on it when no paper
// of the printer matched.
constexpr int letterType = 5;

int builtInType(int id) {
  for (const paper_type& p : paperTypes)
    if (p.id == id) return p.type;
  // Not 0, because 0 is the type of DMPAPER_A4: callers test for type >= 0.
  return -1;
}

const std::vector<std::string>& defaultFormats() {
  static const std::vector<std::string> formats = {"application/octet-stream", "application/pdf", "image/jpeg",
                                                   "image/png", "image/urf"};
  return formats;
}

// Objects made on the worker that must go away on the main thread only: a
// stored printer saves itself when its last reference goes.
typedef std::vector<smart_ptr<pressbridge::ref_counted_object>> keepsake_list;

// A change notification came while a pass ran (main thread; there is one
// service object).
bool passWanted = false;

// Closes the printer handle on every way out.
struct printer_handle {
  // Callers set this back to null after a failed OpenPrinterW, so that the destructor closes only
  // a handle that was really opened.
  HANDLE handle = nullptr;
  ~printer_handle() {
    if (handle) ClosePrinter(handle);
  }
};

std::string utf8(const wchar_t* text) { return text ? pressbridge::toUTF8(text) : std::string(); }

// The record's capability as bits 0 and 3 of a capability field.
void setCapability(printer& p, int32_t& field, const PRINTER_INFO_2W& record, WORD capability) {
  // A failure gives -1, which counts as not offered, just like 0.
  const int result = DeviceCapabilitiesW(record.pPrinterName, record.pPortName, capability, nullptr, record.pDevMode);
  const int32_t bits = pressbridge::model::capabilityOffered | pressbridge::model::capabilityFromWindows;
  // The field's other bits stay. With bits 0 and 3, a field of 2 becomes 11 on a positive result,
  // and 11 becomes 2 again otherwise.
  const int32_t next = result > 0 ? (field | bits) : (field & ~bits);
  if (next != field) {
    field = next;
    p.modified = true;
  }
}

// A list capability by the two-call protocol: the count, then the entries.
// Empty when either call gives nothing.
template <class T>
std::vector<T> capabilityList(const PRINTER_INFO_2W& record, WORD capability) {
  // T has to be the entry type of the capability, WORD for DC_PAPERS and POINT for DC_PAPERSIZE,
  // since the second call writes raw entries into the vector whatever its LPWSTR parameter says.
  const int count = DeviceCapabilitiesW(record.pPrinterName, record.pPortName, capability, nullptr, record.pDevMode);
  if (count <= 0) return {};
  std::vector<T> list(static_cast<size_t>(count));
  const int filled = DeviceCapabilitiesW(record.pPrinterName, record.pPortName, capability,
                                         reinterpret_cast<LPWSTR>(list.data()), record.pDevMode);
  if (filled <= 0) return {};
  // The queue may have changed between the two calls: never read beyond
  // what was allocated.
  if (static_cast<size_t>(filled) < list.size()) list.resize(static_cast<size_t>(filled));
  return list;
}

// The printer's own default paper among `list`: the paper its default
// device mode selects, by paper id, else by size. False when the device
// mode cannot be read; an empty name when the paper is not in the list.
bool defaultMediaName(const PRINTER_INFO_2W& record, const pressbridge::model::media_list& list, std::string& out) {
  printer_handle opened;
  if (!OpenPrinterW(record.pPrinterName, &opened.handle, nullptr)) {
    opened.handle = nullptr;
    return false;
  }
  // The size includes the driver's private data behind the public structure, so the buffer is
  // allocated by this number and not by sizeof(DEVMODEW).
  const LONG size = DocumentPropertiesW(nullptr, opened.handle, record.pPrinterName, nullptr, nullptr, 0);
  if (size <= 0) return false;
  std::unique_ptr<DEVMODEW, decltype(&std::free)> mode(static_cast<DEVMODEW*>(std::malloc(static_cast<size_t>(size))),
                                                     &std::free);
  if (!mode ||
      DocumentPropertiesW(nullptr, opened.handle, record.pPrinterName, mode.get(), nullptr, DM_OUT_BUFFER) != IDOK)
    return false;
  const int id = mode->dmPaperSize;
  media_ptr found;
  const int type = builtInType(id);
  // A paper known by number but missing from the list skips the search by id below; the device
  // mode's own dimensions may still find it.
  if (type >= 0) found = media::findByType(list, type);
  if (!found && type < 0) {
    // Entry i of one list belongs to entry i of the other. Sizes come in tenths of a millimetre
    // and media are compared in hundredths: DMPAPER_A3, 2970 by 4200, is looked up as 29700 by
    // 42000.
    const std::vector<WORD> ids = capabilityList<WORD>(record, DC_PAPERS);
    const std::vector<POINT> sizes = capabilityList<POINT>(record, DC_PAPERSIZE);
    for (size_t i = 0; i < ids.size() && i < sizes.size() && !found; ++i)
      if (ids[i] == id) found = media::findBySize(list, 10 * sizes[i].x, 10 * sizes[i].y);
  }
  // The last attempt, for instance for a custom size without a listed id; both flags must be set,
  // or the dimensions mean nothing.
  if (!found && (mode->dmFields & DM_PAPERWIDTH) && (mode->dmFields & DM_PAPERLENGTH))
    found = media::findBySize(list, 10 * mode->dmPaperWidth, 10 * mode->dmPaperLength);
  // A paper that was not found still counts as read, so callers replace an older default with the
  // empty name.
  out = found ? found->name : std::string();
  return true;
}

// Builds the printer of a record into `built`; false when it gets no row in
// this pass. What it made stays in `built` for the caller to release.
bool buildPrinter(PressbridgeService& service, const PRINTER_INFO_2W& record, smart_ptr<printer>& built) {
  static const char* const function = "PressbridgeService::setupPrinter";
  const std::string name = utf8(record.pPrinterName);
  printer_handle opened;
  try {
    // Handed to the caller's reference at once, so that neither an early return nor an exception
    // destroys the printer in here, which may be the worker thread.
    built = new printer();
    printer& p = *built;
    PB_LOG(log::verbose, function, "setting up '%s'", name.c_str());

    // The handle stays open until the function returns, because getMargins needs it for the photo
    // sizes in the loop below.
    if (!OpenPrinterW(record.pPrinterName, &opened.handle, nullptr)) {
      opened.handle = nullptr;
      PB_LOG(log::error, function, "OpenPrinter('%s') failed: %d", name.c_str(), static_cast<int>(GetLastError()));
      return false;
    }

    pressbridge::ustring host = pressbridge::hostName();
    const std::string hostText = host.utf8();
    p.setDisplayName("\xEE\x85\x8E" + name + " @ " + hostText);
    p.setLocation(pressbridge::ustring("Pressbridge @ " + hostText));

    setCapability(p, p.color, record, DC_COLORDEVICE);
    setCapability(p, p.landscape, record, DC_ORIENTATION);
    setCapability(p, p.duplex, record, DC_DUPLEX);
    // DC_COPIES answers with the largest number of copies, so even a printer that reports 1 gets
    // the bits.
    setCapability(p, p.copy, record, DC_COPIES);

    const std::vector<WORD> ids = capabilityList<WORD>(record, DC_PAPERS);
    if (ids.empty()) {
      PB_LOG(log::error, function, "DeviceCapabilities('%s', DC_PAPERS) failed: %d", name.c_str(),
             static_cast<int>(GetLastError()));
      return false;
    }
    const std::vector<POINT> sizes = capabilityList<POINT>(record, DC_PAPERSIZE);
    if (sizes.empty()) {
      PB_LOG(log::error, function, "DeviceCapabilities('%s', DC_PAPERSIZE) failed: %d", name.c_str(),
             static_cast<int>(GetLastError()));
      return false;
    }
    // The loop pairs ids and sizes by index; with unequal counts an id could get another paper's
    // dimensions.
    if (ids.size() != sizes.size()) {
      PB_LOG(log::error, function, "paper count mismatch, %d != %d", static_cast<int>(ids.size()),
             static_cast<int>(sizes.size()));
      return false;
    }

    // Several Windows papers may fall on one medium. The list holds the medium once, and each
    // paper that brings new margins adds an entry to it.
    pressbridge::model::media_list list;
    for (size_t i = 0; i < ids.size(); ++i) {
      const int id = ids[i];
      media_ptr found, builtIn;
      const int type = builtInType(id);
      if (type >= 0) {
        found = media::findByType(list, type);
        builtIn = media::mediaByType(type);
      } else {
        const int width = 10 * sizes[i].x;
        const int height = 10 * sizes[i].y;
        found = media::findBySize(list, width, height);
        builtIn = media::mediaBySize(width, height);
      }
      if (!found) {
        if (!builtIn) continue;  // not a size we offer
        try {
          // A copy, because margins are appended to it below and the shared built-in medium must
          // not collect those of one printer.
          media_ptr copy(new media(*builtIn));
          list.push_back(copy);
          found = copy;
        } catch (const std::bad_alloc&) {
          continue;
        }
        PB_LOG(log::verbose, function, "%s: adding media '%s'", name.c_str(), found->name.c_str());
      }

      margins entry;
      if (found->klass == 1) {
        // Writes to entry only when the paper has a physical offset; otherwise, and on a failure,
        // entry keeps the values it was constructed with.
        service.getMargins(record, opened.handle, id, entry);
      } else {
        entry.left = entry.top = entry.right = entry.bottom = defaultMargin;
      }
      margins existing;
      // The first paper id with given margins wins. If ids 1 and 2 both lead to Letter with 635 on
      // each side, only the entry named "1" is kept.
      if (media::findMargins(found, entry.left, entry.top, entry.right, entry.bottom, existing)) continue;
      PB_LOG(log::verbose, function, "%s: mapping paper type %s to %d with margins %d,%d,%d,%d", name.c_str(),
             found->name.c_str(), id, entry.left, entry.top, entry.right, entry.bottom);
      // The entry's name carries the Windows paper id in decimal, so DMPAPER_A4 is stored as "9".
      entry.name = std::to_string(id);
      found->margins.push_back(entry);
    }

    if (list.empty()) {
      PB_LOG(log::error, function, "Unable to find media matches...defaulting");
      try {
        // This copy gets no margins entry, since no paper id of the printer stands behind it.
        if (media_ptr letter = media::mediaByType(letterType)) list.push_back(media_ptr(new media(*letter)));
      } catch (const std::bad_alloc&) {
      }
      if (list.empty()) {
        PB_LOG(log::error, function, "Unable to find default media");
        return false;
      }
    }

    if (p.formats.empty()) {
      p.formats.assign(defaultFormats().begin(), defaultFormats().end());
      p.modified = true;
    }
    if (p.media.empty()) {
      p.media = list;
      p.modified = true;
    }
    std::string paper;
    // Has to come after p.media is filled, because the default is looked up in that list.
    if (defaultMediaName(record, p.media, paper) && paper != p.defaultMedia) {
      p.defaultMedia = paper;
      p.modified = true;
    }

    // Each build makes a new uuid, so updatePrinter finds no stored row and adds one. Building a
    // printer that already has a row would therefore duplicate it; synchronize skips those by
    // name.
    const std::string uuid = pressbridge::createUUID();
    if (p.uuid != uuid) {
      p.uuid = uuid;
      p.modified = true;
    }
    // The exact Windows name: later passes compare it with pPrinterName to find this row again.
    p.setName(pressbridge::ustring(record.pPrinterName));
    if (p.action != pressbridge::model::actionPrint) {
      // Marks the row as one of the computer's printers. Passes select their rows by this value,
      // and the reactor's rules on who may change a printer depend on it.
      p.action = pressbridge::model::actionPrint;
      p.modified = true;
    }
    p.setActionParam(pressbridge::ustring(record.pPrinterName));
    if (!p.autoCreated) {
      p.autoCreated = true;
      p.modified = true;
    }

    PB_LOG(log::verbose, function, "printer %S state: 0x%x", record.pPrinterName, static_cast<unsigned>(record.Status));
    service.updatePrinterState(record, built);
    return true;
  } catch (const std::exception&) {
    PB_LOG(log::verbose, function, "caught exception while setting up '%S", record.pPrinterName);
    // Allocation failures end here too: the printer is left out of this pass and the remaining
    // ones are still handled.
    return false;
  }
}

// What a pass refreshes of a row it already has.
struct refresh {
  std::string uuid;
  DWORD status;
  // A copy of the text, because the records buffer may be gone by the time the main thread runs
  // the change.
  std::wstring driver;
  // False keeps an unreadable device mode from wiping the stored default paper.
  bool paperRead;
  std::string defaultMedia;
};

// The pass, on its own thread.
void synchronize(PressbridgeService* service) {
  pressbridge::runloop* loop = pressbridge::runloop::instance();
  // Filled during the pass and emptied by the last dispatched step, on the main thread.
  keepsake_list keep;

  DWORD count = 0;
  PRINTER_INFO_2W* records = service->enumPrinters(count);
  wchar_t leftOut[512];
  DWORD why = 0;
  // The length is passed in characters, not bytes.
  while (PbNextLeftOutPrinter(leftOut, sizeof leftOut / sizeof leftOut[0], &why))
    PB_LOG(pressbridge::log::info, "PressbridgeService::setupPrinters", "not sharing '%s': %s",
           pressbridge::toUTF8(leftOut).c_str(),
           why == PB_LEFT_OUT_BROWSED ? "cups-browsed made it" : "it prints to this service");
  // Null means that the enumeration failed, and then no row is touched. Taking it for an empty
  // list would remove the rows of all the computer's printers.
  if (records) {
    // Allocated as a BYTE array, so it is released as one. The names inside the records point into
    // the same buffer and are valid only as long as it is.
    std::unique_ptr<BYTE[]> owned(reinterpret_cast<BYTE*>(records));
    // Names that have a row already; the second loop must not build them again.
    std::set<std::wstring> handled;

    auto rows = printer::allWhere("action", pressbridge::model::actionPrint);
    for (smart_ptr<printer> row = rows.current(); row; row = rows.next()) {
      const PRINTER_INFO_2W* match = nullptr;
      for (DWORD i = 0; i < count && !match; ++i)
        if (records[i].pPrinterName && row->name.wide == records[i].pPrinterName) match = &records[i];

      if (match) {
        handled.insert(row->name.wide);
        // The default paper follows the computer's printer; the other
        // capabilities stay as first built.
        std::string paper;
        const bool paperRead = defaultMediaName(*match, row->media, paper);
        // A first check on the worker, so that an unchanged printer costs the main thread nothing;
        // the dispatched step compares again with the fresh row.
        if (pressbridge::printerStateDiffers(*match, *row) || (paperRead && paper != row->defaultMedia)) {
          refresh changed{row->uuid, match->Status, match->pDriverName ? match->pDriverName : L"", paperRead, paper};
          loop->dispatch([service, changed = std::move(changed)]() {
            // Read afresh: whatever a user changed meanwhile stays.
            smart_ptr<printer> current = printer::findByUUID(changed.uuid);
            // The row may have been removed while this step waited its turn.
            if (!current || current->action != pressbridge::model::actionPrint) return;
            // Only the status and the driver name are filled in, so updatePrinterState must not
            // count on any other member of the record, not even the printer's name.
            PRINTER_INFO_2W state = {};
            state.Status = changed.status;
            // The pointer is borrowed from the closure's own string and must not be kept beyond
            // this call.
            state.pDriverName = changed.driver.empty() ? nullptr : const_cast<LPWSTR>(changed.driver.c_str());
            bool differs = service->updatePrinterState(state, current);
            if (changed.paperRead && current->defaultMedia != changed.defaultMedia) {
              current->defaultMedia = changed.defaultMedia;
              current->modified = true;
              differs = true;
            }
            if (!differs) return;
            service->printersWereUpdated(current);
            current->save();
          });
        }
      } else {
        // By uuid: the row read here stays with the pass until its end.
        loop->dispatch([service, uuid = row->uuid]() {
          // Only carries the uuid: removePrinter looks up the stored row by it, tells the
          // observers and removes that row.
          smart_ptr<printer> gone(new printer());
          gone->uuid = uuid;
          service->removePrinter(gone, [](int) {});
        });
      }
      keep.push_back(std::move(row));
    }

    for (DWORD i = 0; i < count; ++i) {
      const PRINTER_INFO_2W& record = records[i];
      if (!record.pPrinterName) continue;
      if (record.Attributes & PRINTER_ATTRIBUTE_FAX) continue;
      // Holds back new printers only. One that has a row was matched above and stays listed while
      // offline; a new one has to wait for a later pass.
      if (record.Status & (PRINTER_STATUS_PENDING_DELETION | PRINTER_STATUS_OFFLINE)) continue;
      if (handled.count(record.pPrinterName)) continue;
      smart_ptr<printer> built;
      if (buildPrinter(*service, record, built)) {
        // The reference moves into the step, so the worker keeps none and the printer's last
        // release happens after it was handed over.
        loop->dispatch([service, added = std::move(built)]() { service->updatePrinter(added, [](int) {}); });
      } else if (built) {
        // A failed build may not be released on this thread either.
        keep.push_back(std::move(built));
      }
    }
  }

  // Last: the pass is over once everything before it has been stored.
  loop->dispatch([service, keep = std::move(keep)]() mutable {
    keep.clear();
    // Has to be cleared before setupPrinters is called below, which would otherwise only set
    // passWanted again and return.
    service->setupRunning = false;
    if (passWanted) {
      // One flag for however many notifications came: three during a pass lead to one further
      // pass.
      passWanted = false;
      service->setupPrinters();
    }
  });
}

}  // namespace

// Returns true on each path, also when the thread did not start, so the result says nothing about
// the pass.
bool PressbridgeService::setupPrinters() {
  smart_ptr<pressbridge::thread> worker(new pressbridge::thread());
  PB_LOG(log::verbose, "PressbridgeService::setupPrinters", "setting up printers");
  if (setupRunning) {
    // Not dropped: whatever changed may have been missed by the running pass.
    passWanted = true;
    return true;
  }
  // Set before the thread starts, so that the pass's last step cannot clear it too early.
  setupRunning = true;
  PressbridgeService* service = this;
  // The closure holds a reference to its own thread object, which keeps it alive after this
  // function has returned.
  if (!worker->start([service, worker]() { synchronize(service); })) {
    PB_LOG(log::error, "PressbridgeService::setupPrinters", "unable to start the printer set-up thread: %d",
           static_cast<int>(GetLastError()));
    // Without this, later calls would wait for the end of a pass that never began.
    setupRunning = false;
  }
  return true;
}

// The caller owns the result and releases it as a BYTE array. Null is a failure; a count of 0 with
// a buffer means there are no printers, and its contents must not be read.
PRINTER_INFO_2W* PressbridgeService::enumPrinters(DWORD& count) {
  PB_LOG(log::verbose, "PressbridgeService::enumPrinters", "enumerating windows printers");
  count = 0;
  DWORD needed = 0, returned = 0;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  if (EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned)) {
    // No printer at all: an empty list, not a failure, so that the rows of
    // the last printers removed go too.
    BYTE* none = new (std::nothrow) BYTE[sizeof(PRINTER_INFO_2W)];
    if (!none) PB_LOG(log::error, "PressbridgeService::enumPrinters", "EnumPrinters() failed: %d", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return reinterpret_cast<PRINTER_INFO_2W*>(none);
  }
  // With printers present, the first call is expected to fail for want of space and to report the
  // bytes needed; any other error is a real one.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    PB_LOG(log::error, "PressbridgeService::enumPrinters", "EnumPrinters() failed: %d",
           static_cast<int>(GetLastError()));
    return nullptr;
  }
  // Larger than the records alone, as the strings they point to lie in the same block.
  BYTE* buffer = new (std::nothrow) BYTE[needed];
  if (!buffer) {
    PB_LOG(log::error, "PressbridgeService::enumPrinters", "EnumPrinters() failed: %d", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return nullptr;
  }
  // Fails if the list outgrew the buffer since the first call; the pass then changes no rows.
  if (!EnumPrintersW(flags, nullptr, 2, buffer, needed, &needed, &returned)) {
    PB_LOG(log::error, "PressbridgeService::enumPrinters", "EnumPrinters() failed: %d",
           static_cast<int>(GetLastError()));
    delete[] buffer;
    return nullptr;
  }
  count = returned;
  return reinterpret_cast<PRINTER_INFO_2W*>(buffer);
}

// Builds without storing: the caller has to pass the result to updatePrinter to get a row.
smart_ptr<printer> PressbridgeService::setupPrinter(const PRINTER_INFO_2W& info) {
  smart_ptr<printer> built;
  if (!buildPrinter(*this, info, built)) return smart_ptr<printer>();
  return built;
}

// Asks the driver about one paper by selecting it in a device context. The margins are written
// only when the origin of the printable area is off the sheet's corner; each failure leaves them
// as they came.
void PressbridgeService::getMargins(const PRINTER_INFO_2W& info, HANDLE printerHandle, int paperId, margins& out) {
  static const char* const function = "PressbridgeService::getMargins";
  HDC dc = CreateDCW(info.pDriverName, info.pPrinterName, nullptr, nullptr);
  if (!dc) return;
  const LONG size = DocumentPropertiesW(nullptr, printerHandle, info.pPrinterName, nullptr, nullptr, 0);
  DEVMODEW* mode = size > 0 ? static_cast<DEVMODEW*>(std::malloc(static_cast<size_t>(size))) : nullptr;
  if (!mode) {
    PB_LOG(log::error, function, "malloc failed: %d bytes", static_cast<int>(size));
    DeleteDC(dc);
    return;
  }
  LONG result = DocumentPropertiesW(nullptr, printerHandle, info.pPrinterName, mode, nullptr, DM_OUT_BUFFER);
  if (result != IDOK) {
    PB_LOG(log::error, function, "DocumentProperties failed: %d", static_cast<int>(result));
  } else {
    // The flag tells the driver that dmPaperSize is to be honoured.
    mode->dmFields |= DM_PAPERSIZE;
    mode->dmPaperSize = static_cast<short>(paperId);
    // Merges the chosen paper into the driver's settings, so that dependent fields fit it before
    // the context is reset.
    result = DocumentPropertiesW(nullptr, printerHandle, info.pPrinterName, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER);
    if (result != IDOK) {
      PB_LOG(log::error, function, "DocumentProperties failed: %d", static_cast<int>(result));
    } else if (!ResetDCW(dc, mode)) {
      PB_LOG(log::error, function, "ResetDC failed: %d\n", static_cast<int>(GetLastError()));
    } else if (GetDeviceCaps(dc, PHYSICALOFFSETX) != 0 || GetDeviceCaps(dc, PHYSICALOFFSETY) != 0) {
      // One offset is enough to set all four sides: offsets of 0 and 150 give 635 everywhere, a
      // quarter inch in hundredths of a millimetre.
      out.left = out.top = out.right = out.bottom = defaultMargin;
    }
  }
  // Reached after a failed step as well, so the buffer and the context are released on each path
  // from here.
  std::free(mode);
  DeleteDC(dc);
}
