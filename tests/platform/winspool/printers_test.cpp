// The spooler calls against the local CUPS server and the test queues.
#include <cups/cups.h>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>
#include "platform/winspool/cups_test_util.h"

using namespace cups_test;

namespace {

// Keeps an enumeration together with the memory behind it. The strings and device modes that the
// records point to lie in the same buffer, so a record from find is good only while this object
// lives, and a copied object would still point into the first one's buffer.
struct Enumerated {
  std::vector<BYTE> buffer;
  DWORD count = 0;
  // Compares names exactly, case included, and gives null for a queue that is not listed.
  const PRINTER_INFO_2W* find(const wchar_t* name) const {
    auto* records = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i)
      if (!wcscmp(records[i].pPrinterName, name)) return &records[i];
    return nullptr;
  }
};

// Asks twice, as callers of the spooler do: with no buffer to learn the size, then with one of
// that size. A queue added between the two calls could make the second one fail.
Enumerated enumerate() {
  Enumerated e;
  DWORD needed = 0;
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &e.count));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, 0u);
  e.buffer.resize(needed);
  // The size is passed by value and also written back through the pointer, so needed may differ
  // after the call.
  EXPECT_TRUE(EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, e.buffer.data(), needed,
                            &needed, &e.count))
      << GetLastError();
  return e;
}

// Without an output buffer the call returns the number of entries, with one it fills them in. The
// entries are WORDs; the cast is there because the API types every output as a string.
std::vector<WORD> paperIds(const wchar_t* queue) {
  int n = DeviceCapabilitiesW(queue, nullptr, DC_PAPERS, nullptr, nullptr);
  // A negative result means failure and is clamped, because as a vector size it would become
  // enormous.
  std::vector<WORD> ids(std::max(n, 0));
  EXPECT_EQ(DeviceCapabilitiesW(queue, nullptr, DC_PAPERS, reinterpret_cast<LPWSTR>(ids.data()), nullptr), n);
  return ids;
}

// Works like paperIds, but the entries are POINTs in tenths of a millimetre. The sizes come in the
// same order as the ids.
std::vector<POINT> paperSizes(const wchar_t* queue) {
  int n = DeviceCapabilitiesW(queue, nullptr, DC_PAPERSIZE, nullptr, nullptr);
  std::vector<POINT> sizes(std::max(n, 0));
  EXPECT_EQ(DeviceCapabilitiesW(queue, nullptr, DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizes.data()), nullptr), n);
  return sizes;
}

}  // namespace

class Printers : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so without the test queues every
  // test of this fixture fails with the setup hint.
  void SetUp() override { ASSERT_TRUE(testPrintersReady()); }
};

// The queues are shared with the printing tests, whose last jobs may still
// be on their way out: a queue shows idle once it has none.
void waitForIdleQueues() {
  // Waits at most 600 rounds of 100 ms, about a minute, and then returns even if jobs remain; a
  // status check that expects idle would then fail.
  for (int i = 0; i < 600; ++i) {
    int active = 0;
    for (const wchar_t* queue : {colorQueue, monoQueue}) {
      cups_job_t* jobs = nullptr;
      // The 0 asks for the jobs of all users, not just this one's, as another account may have
      // printed them.
      const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, narrow(queue).c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
      cupsFreeJobs(count, jobs);
      // An error comes back as -1 and is counted as no jobs, so it cannot cancel out the other
      // queue's count.
      active += std::max(0, count);
    }
    if (active == 0) return;
    usleep(100 * 1000);
  }
}

TEST_F(Printers, EnumPrintersDescribesEachTestQueue) {
  // Must come before the enumeration: a job still printing would set status bits where the table
  // expects 0.
  waitForIdleQueues();
  Enumerated e = enumerate();
  struct Case {
    const wchar_t* name;
    const wchar_t* driver;
    const wchar_t* port;
    bool fax;
    DWORD status;
    short paper;
    short color;
    short duplexField;  // DM_DUPLEX in dmFields
  } cases[] = {
      // The driver of an everywhere queue is its printer's make and model;
      // the fax queue's PPD names its own.
      {colorQueue, L"Acme ColorJet 500", L"ipp://localhost:18631/ipp/print", false, 0, DMPAPER_LETTER,
       DMCOLOR_COLOR, 1},
      {monoQueue, L"Acme MonoLaser 100", L"ipp://localhost:18632/ipp/print", false, 0, DMPAPER_LETTER,
       DMCOLOR_MONOCHROME, 0},
      {faxQueue, L"Acme Fax 1", L"ipp://localhost:18632/ipp/print", true, 0, DMPAPER_LETTER, DMCOLOR_MONOCHROME, 0},
      {stoppedQueue, L"Acme MonoLaser 100", L"ipp://localhost:18632/ipp/print", false, PRINTER_STATUS_PAUSED,
       DMPAPER_LETTER, DMCOLOR_MONOCHROME, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queue " << narrow(c.name));
    const PRINTER_INFO_2W* r = e.find(c.name);
    // Fatal, because r is dereferenced right below; the same goes for the device mode.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pDriverName, c.driver);
    EXPECT_STREQ(r->pPortName, c.port);
    EXPECT_EQ((r->Attributes & PRINTER_ATTRIBUTE_FAX) != 0, c.fax);
    EXPECT_EQ(r->Status, c.status);
    ASSERT_NE(r->pDevMode, nullptr);
    EXPECT_STREQ(r->pDevMode->dmDeviceName, c.name);
    EXPECT_EQ(r->pDevMode->dmPaperSize, c.paper);
    // Letter in tenths of a millimetre: 8.5 in x 254 is 2159 and 11 in x 254 is 2794. All four
    // queues default to it.
    EXPECT_EQ(r->pDevMode->dmPaperWidth, 2159);
    EXPECT_EQ(r->pDevMode->dmPaperLength, 2794);
    EXPECT_EQ(r->pDevMode->dmColor, c.color);
    // Looks at the field bit and not at dmDuplex: a queue that cannot print two-sided must not
    // claim the field at all.
    EXPECT_EQ((r->pDevMode->dmFields & DM_DUPLEX) != 0, c.duplexField != 0);
    EXPECT_EQ(r->pDevMode->dmOrientation, DMORIENT_PORTRAIT);
    EXPECT_EQ(r->pDevMode->dmCopies, 1);
  }
}

// The count starts at 7 so that the final 0 proves the failing call wrote it. The size needed is
// compared with buffer.size(), because the second call overwrites needed.
TEST_F(Printers, EnumPrintersRefusesABufferOneByteShort) {
  DWORD needed = 0, count = 7;
  EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed);
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buffer.data(), needed - 1, &needed, &count));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 0u);
  EXPECT_GE(needed, buffer.size());
}

TEST_F(Printers, EnumPrintersLevelOtherThanTwoFails) {
  DWORD needed = 0, count = 0;
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 1, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_LEVEL);
}

TEST_F(Printers, EnumPrintersFollowsQueuesAddedAndRemoved) {
  TempQueue q;
  ASSERT_TRUE(q.created);
  std::wstring name = wide(q.name);
  const PRINTER_INFO_2W* r;
  // Held in a variable because r points into its buffer; the later enumeration can be a temporary
  // since just a null result is expected from it.
  Enumerated with = enumerate();
  ASSERT_NE(r = with.find(name.c_str()), nullptr);
  EXPECT_STREQ(r->pDriverName, L"Local Raw Printer");
  // A queue without paper sizes still gets a device mode.
  ASSERT_NE(r->pDevMode, nullptr);
  // Zero stands for no paper here, as a raw queue has no list to take one from.
  EXPECT_EQ(r->pDevMode->dmPaperSize, 0);
  // Removing the queue early also clears its created flag, so the destructor does not run lpadmin
  // a second time.
  q.remove();
  EXPECT_EQ(enumerate().find(name.c_str()), nullptr);
}

TEST_F(Printers, OpenPrinter) {
  struct Case {
    const wchar_t* name;
    DWORD error;  // 0: opens
  } cases[] = {
      {nullptr, 0},  // the print server
      {L"", 0},
      {colorQueue, 0},
      {faxQueue, 0},
      {L"no-such-queue", ERROR_INVALID_PRINTER_NAME},
      {L"PRESSBRIDGE-COLOR", ERROR_INVALID_PRINTER_NAME},  // names match exactly
      {L"pressbridge-color/../x", ERROR_INVALID_PRINTER_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    // Starts as a value that is not null, so the check after a failed open shows that the call
    // itself cleared the handle.
    HANDLE h = INVALID_HANDLE_VALUE;
    BOOL ok = OpenPrinterW(c.name, &h, nullptr);
    if (!c.error) {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_TRUE(ClosePrinter(h));
      // A closed handle must be recognised as such: the second close fails with
      // ERROR_INVALID_HANDLE.
      EXPECT_FALSE(ClosePrinter(h));
      EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(h, nullptr);
    }
  }
}

// Asking for full access must not make the open fail, though the test may run as an ordinary user.
TEST_F(Printers, OpenPrinterWithAllAccessDefaults) {
  PRINTER_DEFAULTSW defaults = {nullptr, nullptr, PRINTER_ALL_ACCESS};
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(colorQueue, &h, &defaults));
  ClosePrinter(h);
}

// Uses no fixture, as it needs no test queue. Even the print server, opened with a null name, must
// report that the server is unavailable.
TEST(PrintServer, FailsWhileCupsDoesNotAnswer) {
  // libcups picks its server per thread: this thread talks to nobody.
  DWORD openError = 0, enumError = 0;
  // The error codes are read inside the thread, because the last error is kept per thread. Joining
  // at once makes them ready for the checks below; a call that wrongly succeeds leaves its 0 and
  // fails there.
  std::thread([&] {
    cupsSetServer("/nonexistent/pressbridge-cups.sock");
    HANDLE h = nullptr;
    if (!OpenPrinterW(nullptr, &h, nullptr)) openError = GetLastError();
    DWORD needed = 0, count = 0;
    if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count)) enumError = GetLastError();
  }).join();
  EXPECT_EQ(openError, (DWORD)RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(enumError, (DWORD)RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(Printers, CapabilitiesOfTheTestQueues) {
  struct Case {
    const wchar_t* name;
    // The orientation is the angle in degrees between portrait and landscape, so 90 means that
    // landscape is supported.
    int color, duplex, orientation;
  } cases[] = {
      {colorQueue, 1, 1, 90},
      {monoQueue, 0, 0, 90},  // CUPS turns pages for any queue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    EXPECT_EQ(DeviceCapabilitiesW(c.name, nullptr, DC_COLORDEVICE, nullptr, nullptr), c.color);
    EXPECT_EQ(DeviceCapabilitiesW(c.name, nullptr, DC_DUPLEX, nullptr, nullptr), c.duplex);
    EXPECT_EQ(DeviceCapabilitiesW(c.name, nullptr, DC_ORIENTATION, nullptr, nullptr), c.orientation);
    EXPECT_GT(DeviceCapabilitiesW(c.name, nullptr, DC_COPIES, nullptr, nullptr), 1);
  }
}

TEST_F(Printers, PaperIdsAndSizesOfTheColorQueue) {
  std::vector<WORD> ids = paperIds(colorQueue);
  std::vector<POINT> sizes = paperSizes(colorQueue);
  // Ids and sizes are two lists matched by index, so a differing length would make the pairing
  // below meaningless.
  ASSERT_EQ(ids.size(), sizes.size());
  std::map<WORD, POINT> byId;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(byId.count(ids[i])) << "id " << ids[i] << " twice";
    byId[ids[i]] = sizes[i];
  }
  // The sizes Windows has ids for, in tenths of a millimetre.
  struct Standard {
    WORD id;
    LONG x, y;
  } standard[] = {
      {DMPAPER_LETTER, 2159, 2794}, {DMPAPER_LEGAL, 2159, 3556}, {DMPAPER_A4, 2100, 2970}, {DMPAPER_A5, 1480, 2100},
      {DMPAPER_ENV_10, 1048, 2413}, {DMPAPER_ENV_DL, 1100, 2200}, {DMPAPER_A6, 1050, 1480},
  };
  for (const Standard& s : standard) {
    SCOPED_TRACE(s.id);
    // Fatal, since byId[s.id] on a missing id would quietly insert an empty size.
    ASSERT_TRUE(byId.count(s.id));
    EXPECT_EQ(byId[s.id].x, s.x);
    EXPECT_EQ(byId[s.id].y, s.y);
  }
  // Photo sizes without a Windows id get ids of their own.
  std::vector<std::pair<LONG, LONG>> own;
  for (auto& [id, size] : byId)
    if (id > DMPAPER_USER) own.emplace_back(size.x, size.y);
  EXPECT_NE(std::find(own.begin(), own.end(), std::pair<LONG, LONG>(1016, 1524)), own.end());  // 4x6 in
  EXPECT_NE(std::find(own.begin(), own.end(), std::pair<LONG, LONG>(1270, 1778)), own.end());  // 5x7 in

  int names = DeviceCapabilitiesW(colorQueue, nullptr, DC_PAPERNAMES, nullptr, nullptr);
  ASSERT_EQ(names, static_cast<int>(ids.size()));
  // Names come in fixed slots of 64 characters, so the name of paper i starts at i * 64.
  std::vector<wchar_t> text(names * 64);
  DeviceCapabilitiesW(colorQueue, nullptr, DC_PAPERNAMES, text.data(), nullptr);
  // The name is looked up at the position of the Letter id, which also checks that names and ids
  // share one order. The loop above has made sure that the id is there.
  auto letter = std::find(ids.begin(), ids.end(), DMPAPER_LETTER) - ids.begin();
  EXPECT_STREQ(&text[letter * 64], L"Letter");
}

TEST_F(Printers, TheMonoQueueOffersLetterOnly) {
  EXPECT_EQ(paperIds(monoQueue), std::vector<WORD>{DMPAPER_LETTER});
  std::vector<POINT> sizes = paperSizes(monoQueue);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].x, 2159);
  EXPECT_EQ(sizes[0].y, 2794);
}

// The result is 0 and not negative, so a caller that sizes a buffer by it gets an empty list; the
// reason is left in the last error.
TEST_F(Printers, DeviceCapabilitiesOfAnUnknownQueueIsZero) {
  EXPECT_EQ(DeviceCapabilitiesW(L"no-such-queue", nullptr, DC_PAPERS, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(DeviceCapabilitiesW(L"no-such-queue", nullptr, DC_COLORDEVICE, nullptr, nullptr), 0);
}

TEST_F(Printers, DocumentPropertiesReadsAndMerges) {
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(colorQueue, &h, nullptr));
  // Mode 0 with no buffers returns the bytes to allocate, which cover the public structure and the
  // driver's extra data behind it.
  LONG size = DocumentPropertiesW(nullptr, h, colorQueue, nullptr, nullptr, 0);
  ASSERT_GE(size, static_cast<LONG>(sizeof(DEVMODEW)));
  std::vector<BYTE> buffer(size);
  auto* mode = reinterpret_cast<DEVMODEW*>(buffer.data());
  ASSERT_EQ(DocumentPropertiesW(nullptr, h, colorQueue, mode, nullptr, DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmSize, sizeof(DEVMODEW));
  EXPECT_EQ(mode->dmSize + mode->dmDriverExtra, static_cast<unsigned>(size));
  EXPECT_EQ(mode->dmPaperSize, DMPAPER_LETTER);

  // Merged in place, as callers do: the fields marked are taken.
  mode->dmFields |= DM_PAPERSIZE | DM_DUPLEX | DM_COPIES | DM_ORIENTATION;
  mode->dmPaperSize = DMPAPER_A4;
  mode->dmDuplex = DMDUP_VERTICAL;
  mode->dmCopies = 3;
  mode->dmOrientation = DMORIENT_LANDSCAPE;
  ASSERT_EQ(DocumentPropertiesW(nullptr, h, colorQueue, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmPaperSize, DMPAPER_A4);
  // The test never set width and length: they must follow from the A4 id and replace the Letter
  // size left in the buffer.
  EXPECT_EQ(mode->dmPaperWidth, 2100);
  EXPECT_EQ(mode->dmPaperLength, 2970);
  EXPECT_EQ(mode->dmDuplex, DMDUP_VERTICAL);
  EXPECT_EQ(mode->dmCopies, 3);
  EXPECT_EQ(mode->dmOrientation, DMORIENT_LANDSCAPE);

  // A paper id the queue does not have: the paper of the size given, else
  // the default paper.
  mode->dmPaperSize = 4242;
  ASSERT_EQ(DocumentPropertiesW(nullptr, h, colorQueue, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmPaperSize, DMPAPER_A4);
  mode->dmPaperSize = 4242;
  // With the two marks cleared, the 2100 x 2970 still in the buffer must be ignored, and the
  // choice falls to Letter.
  mode->dmFields &= ~(DM_PAPERWIDTH | DM_PAPERLENGTH);
  ASSERT_EQ(DocumentPropertiesW(nullptr, h, colorQueue, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmPaperSize, DMPAPER_LETTER);
  ClosePrinter(h);

  // The queue name is still valid, yet the closed handle decides and the call fails.
  EXPECT_LT(DocumentPropertiesW(nullptr, h, colorQueue, mode, nullptr, DM_OUT_BUFFER), 0);  // closed handle
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// A null handle makes the name choose the queue. Requests it cannot meet do not fail the call: it
// returns IDOK and writes back monochrome and one-sided.
TEST_F(Printers, DocumentPropertiesKeepsWhatTheQueueCannotDo) {
  // Color and two-sided asked of the monochrome, one-sided queue, by name.
  std::vector<BYTE> buffer(DocumentPropertiesW(nullptr, nullptr, monoQueue, nullptr, nullptr, 0));
  auto* mode = reinterpret_cast<DEVMODEW*>(buffer.data());
  ASSERT_EQ(DocumentPropertiesW(nullptr, nullptr, monoQueue, mode, nullptr, DM_OUT_BUFFER), IDOK);
  mode->dmFields |= DM_COLOR | DM_DUPLEX;
  mode->dmColor = DMCOLOR_COLOR;
  mode->dmDuplex = DMDUP_HORIZONTAL;
  ASSERT_EQ(DocumentPropertiesW(nullptr, nullptr, monoQueue, mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER), IDOK);
  EXPECT_EQ(mode->dmColor, DMCOLOR_MONOCHROME);
  EXPECT_EQ(mode->dmDuplex, DMDUP_SIMPLEX);
}

// Callers take a count and then fill a buffer of that size: the fill call
// must answer from the same list even when the queue changed and another
// thread opened it in between.
TEST_F(Printers, CountAndFillAgreeWhileAnotherThreadOpensTheChangedQueue) {
  TempQueue q;
  ASSERT_TRUE(q.created);
  // The raw queue has no papers, so it first gets the monochrome PPD and with it the short list
  // that this thread is to keep.
  ASSERT_EQ(run("lpadmin -p " + q.name + " -P /etc/cups/ppd/pressbridge-mono.ppd"), 0);
  const std::wstring name = wide(q.name);
  HANDLE mine = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.c_str(), &mine, nullptr)) << GetLastError();
  const int ids = DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr);
  const int sizes = DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERSIZE, nullptr, nullptr);
  ASSERT_GT(ids, 0);

  // Swaps in a PPD with more papers while the handle in mine is open; the counts already taken
  // must stay valid for this thread.
  ASSERT_EQ(run("lpadmin -p " + q.name + " -P /etc/cups/ppd/pressbridge-color.ppd"), 0);
  HANDLE theirs = nullptr;
  int theirCount = 0;
  // Opening the queue on a second thread brings in the new list. The handle is left open on
  // purpose, to be used and closed at the end.
  std::thread other([&] {
    if (OpenPrinterW(name.c_str(), &theirs, nullptr))
      theirCount = DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr);
  });
  other.join();
  ASSERT_NE(theirs, nullptr);
  // If both lists were equally long, the checks below would pass without proving anything.
  ASSERT_GT(theirCount, ids) << "the queue did not change";

  // Guard entries after the counted ones stay untouched.
  constexpr WORD guard = 0xBEEF;
  // Room for both lists together: should the fill wrongly use the longer one, its entries still
  // fit and show up as overwritten guards instead of damaging memory.
  std::vector<WORD> idList(ids + theirCount, guard);
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, reinterpret_cast<LPWSTR>(idList.data()), nullptr),
            ids);
  EXPECT_EQ(std::count(idList.begin() + ids, idList.end(), guard), theirCount);
  // The same check for sizes, with -1 as the guard since no paper has a negative width.
  std::vector<POINT> sizeList(sizes + theirCount, POINT{-1, -1});
  EXPECT_EQ(
      DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERSIZE, reinterpret_cast<LPWSTR>(sizeList.data()), nullptr),
      sizes);
  EXPECT_TRUE(std::all_of(sizeList.begin() + sizes, sizeList.end(), [](const POINT& p) { return p.x == -1; }));

  // The other thread still sees what it opened, and once this thread's
  // handle is closed, so does this thread.
  std::thread([&] { theirCount = DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr); }).join();
  EXPECT_GT(theirCount, ids);
  ClosePrinter(mine);
  // With mine closed, the same call on this thread changes from the old count to the new one,
  // while theirs is still open.
  EXPECT_EQ(DeviceCapabilitiesW(name.c_str(), nullptr, DC_PAPERS, nullptr, nullptr), theirCount);
  ClosePrinter(theirs);
}
