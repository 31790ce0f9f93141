// The print job shows who sent the document and from where: "guest" as
// "Guest", every other user as it is, escaped in the job's parameters. When
// the job cannot be read or written for that, the failure is logged and the
// document still goes to CUPS. The jobs go to the stopped test queue, which
// keeps them without printing, and are cancelled there.
//
// This program links GetJobW and SetJobW through wrappers (see its .cmake
// file) so that one call of the naming can fail on demand; every other call
// reaches CUPS as it is.
#include <windows.h>
#include <stdlib.h>
#include <atomic>
#include <string>
#include <vector>
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "fixtures.h"
#include "platform/gdi32/printed_output.h"

using namespace pressbridge;

namespace {

// Which call of the naming fails, once.
enum class fault { none, sizeQuery, read, write };
std::atomic<fault> armed{fault::none};
std::atomic<DWORD> faultError{0};

bool trip(fault which) {
  fault expected = which;
  if (!armed.compare_exchange_strong(expected, fault::none)) return false;
  SetLastError(faultError.load());
  return true;
}

}  // namespace

BOOL realGetJob(HANDLE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD) __asm__("__real__Z7GetJobWPvjjPhjPj");
BOOL realSetJob(HANDLE, DWORD, DWORD, LPBYTE, DWORD) __asm__("__real__Z7SetJobWPvjjPhj");
BOOL wrapGetJob(HANDLE, DWORD, DWORD, LPBYTE, DWORD, LPDWORD) __asm__("__wrap__Z7GetJobWPvjjPhjPj");
BOOL wrapSetJob(HANDLE, DWORD, DWORD, LPBYTE, DWORD) __asm__("__wrap__Z7SetJobWPvjjPhj");

BOOL wrapGetJob(HANDLE printer, DWORD id, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  if (level == 2 && trip(buffer ? fault::read : fault::sizeQuery)) return FALSE;
  return realGetJob(printer, id, level, buffer, size, needed);
}

BOOL wrapSetJob(HANDLE printer, DWORD id, DWORD level, LPBYTE buffer, DWORD command) {
  if (level == 2 && trip(fault::write)) return FALSE;
  return realSetJob(printer, id, level, buffer, command);
}

namespace {

const wchar_t* const queue = L"pressbridge-stopped";

struct Outcome {
  bool done = false;
  int error = -2, state = 0, id = 0;
};

struct Naming {
  std::wstring user, parameters;
  DWORD status = ~0u;
};

// The job's user, parameters and status as GetJobW level 2 gives them.
Naming namingOf(int id) {
  Naming n;
  HANDLE printer = nullptr;
  if (!OpenPrinterW(queue, &printer, nullptr)) return n;
  DWORD needed = 0;
  GetJobW(printer, DWORD(id), 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  if (GetJobW(printer, DWORD(id), 2, buffer.data(), needed, &needed)) {
    auto* info = reinterpret_cast<JOB_INFO_2W*>(buffer.data());
    n.user = info->pUserName ? info->pUserName : L"(null)";
    n.parameters = info->pParameters ? info->pParameters : L"(null)";
    n.status = info->Status;
  }
  ClosePrinter(printer);
  return n;
}

// Cancels the job and waits until CUPS has it canceled.
DWORD cancelAndWait(int id) {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(queue, &printer, nullptr)) return ~0u;
  SetJobW(printer, DWORD(id), 0, nullptr, JOB_CONTROL_DELETE);
  ClosePrinter(printer);
  return printed::waitForEnd(queue, id, 20);
}

class JobNaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("PB_COMMON_APPDATA", data.path.c_str(), 1);
    ASSERT_EQ(spooler_impl::instance().needsInitialization, 0);
  }
  void SetUp() override { fixtures::makePdf(docs.file("page.pdf"), 1, 612, 792); }

  smart_ptr<model::job> jobOf(const std::string& user, const std::string& address) {
    smart_ptr<model::job> j(new model::job());
    j->setFilename(ustring(docs.file("page.pdf")));
    j->setFormat(ustring("application/pdf"));
    j->setName(ustring(printed::uniqueName("naming")));
    j->setUser(ustring(user));
    j->setDeviceAddress(address);
    return j;
  }
  // Prints the jobs at once; each outcome once its completion ran.
  std::vector<Outcome> printAll(const std::vector<smart_ptr<model::job>>& jobs) {
    smart_ptr<model::printer> p(new model::printer());
    p->setName(ustring(queue));
    p->action = model::actionPrint;
    std::vector<Outcome> outcomes(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
      spooler_impl::instance().print(p, jobs[i], [&outcomes, i](int e, int s, int id) {
        outcomes[i] = Outcome{true, e, s, id};
      });
    EXPECT_TRUE(fixtures::runUntil([&] {
      for (const Outcome& o : outcomes)
        if (!o.done) return false;
      return true;
    }));
    return outcomes;
  }

  static fixtures::folder data;
  fixtures::folder docs{"naming-docs"};
};
fixtures::folder JobNaming::data{"naming-data"};

}  // namespace

TEST_F(JobNaming, TheJobShowsTheUserAndWhereTheDocumentCameFrom) {
  struct Case {
    std::string user, address;
    std::wstring shown, parameters;
  } cases[] = {
      {"guest", "127.0.0.1", L"Guest", L"pressbridge://Guest@127.0.0.1"},
      {"Guest", "127.0.0.1", L"Guest", L"pressbridge://Guest@127.0.0.1"},
      {"GUEST", "::1", L"GUEST", L"pressbridge://GUEST@::1"},
      {" guest ", "127.0.0.2", L" guest ", L"pressbridge://%20guest%20@127.0.0.2"},
      {"j doe@home", "127.0.0.1", L"j doe@home", L"pressbridge://j%20doe%40home@127.0.0.1"},
      {"Zo\xc3\xab", "127.0.0.1", L"Zo\u00eb", L"pressbridge://Zo%C3%AB@127.0.0.1"},
  };
  std::vector<smart_ptr<model::job>> jobs;
  for (const Case& c : cases) jobs.push_back(jobOf(c.user, c.address));
  stderrCapture captured;
  std::vector<Outcome> outcomes = printAll(jobs);
  const std::string log = captured.finish();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("user '" + cases[i].user + "'");
    EXPECT_EQ(outcomes[i].error, 0);
    EXPECT_EQ(outcomes[i].state, 5);
    ASSERT_GT(outcomes[i].id, 0);
    const Naming n = namingOf(outcomes[i].id);
    EXPECT_EQ(n.user, cases[i].shown);
    EXPECT_EQ(n.parameters, cases[i].parameters);
    EXPECT_EQ(n.status, 0u);  // queued with its document
    EXPECT_EQ(cancelAndWait(outcomes[i].id), DWORD(JOB_STATUS_DELETED));
  }
  EXPECT_EQ(log.find("...ignoring"), std::string::npos) << log;
}

TEST_F(JobNaming, NamingThatFailsIsLoggedAndTheDocumentStillGoes) {
  struct Case {
    fault where;
    DWORD error;
    const char* line;  // after "<job id>) failed: "
  } cases[] = {
      {fault::sizeQuery, ERROR_ACCESS_DENIED, "GetJob(%d) failed: 5...ignoring"},
      {fault::read, RPC_S_SERVER_UNAVAILABLE, "GetJob(%d) failed: 1722...ignoring"},
      {fault::write, ERROR_INVALID_PARAMETER, "SetJob(%d) failed: 87...ignoring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    faultError = c.error;
    armed = c.where;
    stderrCapture captured;
    std::vector<Outcome> outcomes = printAll({jobOf("guest", "127.0.0.1")});
    const std::string log = captured.finish();
    EXPECT_EQ(armed.load(), fault::none);  // the call was made and failed
    armed = fault::none;
    EXPECT_EQ(outcomes[0].error, 0);
    EXPECT_EQ(outcomes[0].state, 5);
    ASSERT_GT(outcomes[0].id, 0);
    char line[128];
    snprintf(line, sizeof line, c.line, outcomes[0].id);
    EXPECT_NE(log.find(std::string("WinSpooler::print:")), std::string::npos) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    const Naming n = namingOf(outcomes[0].id);
    EXPECT_NE(n.user, L"Guest");  // CUPS's owner, not named
    EXPECT_EQ(n.parameters, L"");
    EXPECT_EQ(n.status, 0u);  // the document arrived all the same
    EXPECT_EQ(cancelAndWait(outcomes[0].id), DWORD(JOB_STATUS_DELETED));
  }
}
