// Job dispatch over real loopback JSON-RPC connections: which desktop
// program gets a job, what its reply means, the close and the time-out, the
// job file opened to the desktop's account for the request, the service's
// own spooler (damaged documents abort there and the service goes on), and
// the device notification before the print request.
#include <sys/acl.h>
#include <acl/libacl.h>
#include <sys/stat.h>
#include <cairo-pdf.h>
#include <fstream>
#include "airprint/spooler/fixtures.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/stderr_capture.h"
#include "platform/gdi32/printed_output.h"
#include "reactor_support.h"
#include "service/reactor_dispatch.h"

using namespace reactortest;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

// Records instead of watching. A test reads here which platform ids the dispatch handed over, and
// an empty list shows that a job without an id was not handed over.
class countingReactor : public testReactor {
 public:
  void watchJob(smart_ptr<model::printer>, smart_ptr<model::job> job) override { watched.push_back(job->platformID); }
  std::vector<int> watched;
};

// What the callback of dispatchJob delivered. done stays false until the callback has run, which
// tells a job that still waits from one that ended with error 0.
struct outcome {
  bool done = false;
  int error = 0, state = 0, id = 0;
};

// The helpers play both ends of a dispatch: newJob and dispatch act for the service, nextPrint and
// reply for the desktop program. gtest builds the fixture anew for each test, so count restarts
// and the first job is job-1 again.
class ReactorDispatch : public reactorTest {
 protected:
  // Saves a job row whose file exists on disk. Without an argument the path comes from the uuid,
  // so job-1 gets job-1.pdf in folder(); a test that needs a particular document or place passes
  // its own path.
  smart_ptr<model::job> newJob(const std::string& file = "") {
    smart_ptr<model::job> j(new model::job());
    j->uuid = "job-" + std::to_string(++count);
    j->setName(pressbridge::ustring(j->uuid));
    j->setFormat(pressbridge::ustring("application/pdf"));
    j->setFilename(pressbridge::ustring(file.empty() ? folder() + "/" + j->uuid + ".pdf" : file));
    struct stat st;
    // The stub is written where nothing exists yet. Writing it in any case would replace a
    // document that the test prepared at the given path.
    if (stat(j->filename.utf8(), &st) != 0) std::ofstream(j->filename.utf8()) << "%PDF-1.4\n";
    j->save();
    return j;
  }
  std::string folder() { return pbtest::useTemporaryFolders().root.string(); }
  // The callback keeps a reference to o, so o has to live until the job has ended. It may also run
  // before dispatchJob returns, as it does when no desktop takes the job.
  void dispatch(smart_ptr<model::printer> p, smart_ptr<model::job> j, outcome& o) {
    service.dispatchJob(p, j, [&o](int e, int s, int id) { o = outcome{true, e, s, id}; });
  }
  // The next "print" request a desktop gets (notifications before it are skipped).
  static std::optional<Json::Value> nextPrint(desktopLink& d) {
    // An empty result ends the loop just like a "print" request, so a desktop that got nothing
    // shows up in the caller's ASSERT_TRUE and does not hang the test.
    for (;;) {
      auto m = d.desktop.next();
      if (!m || (*m)["method"] == "print") return m;
    }
  }
  // rest is the remaining member as raw JSON text: "result":[0,9,0] becomes
  // {"id":...,"result":[0,9,0]}. The id copied from the request is what ties the answer to its
  // job.
  static void reply(desktopLink& d, const Json::Value& request, const std::string& rest) {
    d.desktop.send(R"({"id":)" + rpctest::compact(request["id"]) + "," + rest + "}");
  }

  countingReactor service;
  listener port;
  int count = 0;
};

}  // namespace

TEST_F(ReactorDispatch, DesktopPrintersGoOnlyToTheDesktopThatPublishedThem) {
  desktopLink first(port, service), alice(port, service), publisher(port, service);
  // Print mode makes this link a candidate for the computer's printers. It must not become the
  // fallback for a printer that a desktop published.
  first.service->printMode = 1;
  alice.service->ownerName = "alice";
  publisher.service->ownerName = "alice";
  // Published by the second "alice": her name on the first link takes none of it.
  auto mine = storePrinter("mine", model::actionOpen, "alice");
  // Entered directly in place of an updatePrinter call. alice and publisher now differ in this set
  // alone, so the route can come from nothing but the publishing connection.
  service.published[publisher.service.get()].insert("mine");
  auto named = storePrinter("named", model::actionKeep, "alice");
  auto orphan = storePrinter("orphan", model::actionKeep, "bob");

  outcome sent;
  dispatch(mine, newJob(), sent);
  auto request = nextPrint(publisher);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["params"][0u]["uuid"], "mine");
  reply(publisher, *request, R"("result":[0,9,0])");
  ASSERT_TRUE(runUntil([&] { return sent.done; }));
  EXPECT_EQ(sent.state, 9);
  // The absence of a request can only be shown by waiting, here for up to 300 ms.
  EXPECT_FALSE(alice.desktop.next(300));

  // Never to the link of the same owner name, another desktop's print mode
  // or the spooler.
  for (const auto& lost : {named, orphan}) {
    SCOPED_TRACE(lost->uuid);
    outcome o;
    // Starts before the dispatch because the message is written while dispatchJob runs.
    stderrCapture captured;
    dispatch(lost, newJob(), o);
    EXPECT_NE(captured.finish().find("no desktop program for printer '" + lost->uuid + "' (action 0)"),
              std::string::npos);
    // No runUntil is needed: without a route the callback has already run when dispatchJob
    // returns, with error -1 and state 8.
    EXPECT_TRUE(o.done);
    EXPECT_EQ(o.error, -1);
    EXPECT_EQ(o.state, 8);
  }
  EXPECT_FALSE(first.desktop.next(300));
  EXPECT_FALSE(alice.desktop.next(300));
}

TEST_F(ReactorDispatch, PrintersOfTheComputerGoToTheOldestPrintModeDesktop) {
  // The order of connecting matters. plain is the oldest link but has no print mode, so the job
  // passes it by and goes to older, which connected before newer.
  desktopLink plain(port, service), older(port, service), newer(port, service);
  older.service->printMode = 1;
  newer.service->printMode = 1;
  outcome o;
  dispatch(storePrinter("computer", model::actionPrint, ""), newJob(), o);
  auto request = nextPrint(older);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["params"].size(), 2u);
  // The three numbers are error, state and platform id. Error 0 with id 17 makes the dispatch pass
  // the job to watchJob, which the check on watched then sees.
  reply(older, *request, R"("result":[0,5,17])");
  ASSERT_TRUE(runUntil([&] { return o.done; }));
  EXPECT_EQ(service.watched, std::vector<int>{17});
  EXPECT_FALSE(newer.desktop.next(200));
}

TEST_F(ReactorDispatch, RepliesErrorsCloseAndTimeOut) {
  desktopLink desktop(port, service);
  desktop.service->printMode = 1;
  auto p = storePrinter("computer", model::actionPrint, "");
  // A result has to be an array that starts with three integers. The string "5", an array of two
  // and a bare string all turn into error -1, state 8, id 0. An error object passes its code on,
  // here 3, or -1 when it has none; the state is 8 either way.
  struct row {
    const char* reply;  // null: the connection closes
    int error, state, id;
  } rows[] = {
      {R"("result":[0,5,17])", 0, 5, 17},
      {R"("result":[0,9,0])", 0, 9, 0},
      {R"("error":{"code":3})", 3, 8, 0},
      {R"("error":{"message":"no code"})", -1, 8, 0},
      {R"("result":[0,"5",17])", -1, 8, 0},
      {R"("result":[0,5])", -1, 8, 0},
      {R"("result":"ok")", -1, 8, 0},
  };
  // One link serves all the rows, so a malformed reply must leave the connection usable for the
  // next job.
  for (const row& r : rows) {
    service.watched.clear();
    auto j = newJob();
    outcome o;
    dispatch(p, j, o);
    auto request = nextPrint(desktop);
    ASSERT_TRUE(request) << r.reply;
    reply(desktop, *request, r.reply);
    ASSERT_TRUE(runUntil([&] { return o.done; })) << r.reply;
    EXPECT_EQ(o.error, r.error) << r.reply;
    EXPECT_EQ(o.state, r.state) << r.reply;
    EXPECT_EQ(o.id, r.id) << r.reply;
    // Looked up again by oid and not read from j, to check what was saved.
    auto stored = model::job::findByOID(j->oid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, r.state) << r.reply;
    EXPECT_EQ(stored->platformID, r.id) << r.reply;
    // An id of 0 means there is nothing to follow: [0,5,17] puts one entry in the list, [0,9,0]
    // none.
    EXPECT_EQ(service.watched.size(), r.id ? 1u : 0u) << r.reply;
  }

  // A connection that closes holds its request for the desktop's return;
  // one that does not come back ends the job with 10.
  pressbridge::dispatch::orphanMilliseconds = 300;
  outcome closed;
  dispatch(p, newJob(), closed);
  ASSERT_TRUE(nextPrint(desktop));
  desktop.desktop.close();
  // A condition that is never true pumps the loop for the whole 150 ms. That is half the bound,
  // time enough to notice the close but too early to give the job up.
  runUntil([] { return false; }, 150);
  EXPECT_FALSE(closed.done);
  stderrCapture captured;
  // The result is kept and asserted after finish(), so the capture is over before a failure can
  // leave the test.
  const bool ended = runUntil([&] { return closed.done; }, 3000);
  EXPECT_NE(captured.finish().find("did not come back within 300 ms"), std::string::npos);
  ASSERT_TRUE(ended);
  EXPECT_EQ(closed.error, 10);
  EXPECT_EQ(closed.state, 8);
  // The bound belongs to the namespace and not to this test's reactor, so it goes back to two
  // minutes for the tests that follow.
  pressbridge::dispatch::orphanMilliseconds = 2 * 60 * 1000;
}

// What the desktop reports is what the row stores: a failure is aborted
// whatever state came with it, and the desktop's reason goes to the phone.
TEST_F(ReactorDispatch, AFailureIsStoredAbortedWithItsReason) {
  desktopLink desktop(port, service);
  desktop.service->printMode = 1;
  auto p = storePrinter("computer", model::actionPrint, "");
  // Error and state are made to agree. [-1,9,0] claims state 9 but carries an error, so 8 is
  // stored; [0,8,0] reports state 8 without an error, so the error becomes -1. The optional fourth
  // element is the reason: its line feed arrives as a space, and next to a success it is not kept.
  struct row {
    const char* reply;
    int error, state;
    const char* reason;
  } rows[] = {
      {R"("result":[-1,9,0])", -1, 8, ""},
      {R"("result":[3,5,0,"The folder /x was removed."])", 3, 8, "The folder /x was removed."},
      {R"("result":[1,9,0,"line\nbreak"])", 1, 8, "line break"},
      {R"("result":[0,8,0])", -1, 8, ""},
      {R"("result":[0,7,0])", 0, 7, ""},
      {R"("result":[0,9,0,"ignored"])", 0, 9, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    auto j = newJob();
    outcome o;
    dispatch(p, j, o);
    auto request = nextPrint(desktop);
    ASSERT_TRUE(request);
    reply(desktop, *request, r.reply);
    ASSERT_TRUE(runUntil([&] { return o.done; }));
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.state, r.state);
    EXPECT_EQ(model::job::findByOID(j->oid)->state, r.state);
    // The reason is handed out once. The first call also removes it, so the second must return an
    // empty string.
    EXPECT_EQ(pressbridge::dispatch::takeFailureReason(j->oid), r.reason);
    EXPECT_EQ(pressbridge::dispatch::takeFailureReason(j->oid), "");
  }
}

// A desktop that keeps the request past the answer bound: the phone hears
// "processing" in time, and the row follows the outcome when it comes.
TEST_F(ReactorDispatch, ASlowDesktopIsAnsweredProcessingAndItsOutcomeFollows) {
  desktopLink desktop(port, service);
  desktop.service->printMode = 1;
  auto p = storePrinter("computer", model::actionPrint, "");
  // 300 ms in place of 30 seconds. The bound is shared by all reactors in the process, so the end
  // of the test sets it back.
  pressbridge::dispatch::answerMilliseconds = 300;
  struct row {
    const char* late;
    int state, id;
  } rows[] = {{R"("result":[0,5,99])", 5, 99}, {R"("result":[0,9,0])", 9, 0}, {R"("result":[2,8,0,"gone"])", 8, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.late);
    service.watched.clear();
    auto j = newJob();
    // Counted separately because a second callback would merely overwrite o and go unnoticed.
    int calls = 0;
    outcome o;
    service.dispatchJob(p, j, [&](int e, int s, int id) {
      ++calls;
      o = outcome{true, e, s, id};
    });
    auto request = nextPrint(desktop);
    ASSERT_TRUE(request);
    stderrCapture captured;
    const bool answered = runUntil([&] { return o.done; }, 3000);
    EXPECT_NE(captured.finish().find("answered as processing"), std::string::npos);
    ASSERT_TRUE(answered);
    // The provisional answer: no error and state 5, both to the caller and in the stored row,
    // although the desktop has not replied.
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.state, 5);
    EXPECT_EQ(model::job::findByOID(j->oid)->state, 5);
    // Answering the phone does not end the dispatch. The job stays with the desktop, and its file
    // has to stay as long.
    EXPECT_TRUE(pressbridge::dispatch::heldByDesktop(j->oid));
    EXPECT_TRUE(std::filesystem::exists(j->filename.utf8())) << "the desktop has yet to copy it";

    reply(desktop, *request, r.late);
    // o.done has been true since the provisional answer, so the end of the hold is the sign that
    // the late reply was handled.
    ASSERT_TRUE(runUntil([&] { return !pressbridge::dispatch::heldByDesktop(j->oid); }));
    auto stored = model::job::findByOID(j->oid);
    // The late reply replaces the provisional values: [0,9,0] turns the stored 5 into 9,
    // [2,8,0,"gone"] turns it into 8, and [0,5,99] keeps 5 but adds the id 99, which is then
    // watched.
    EXPECT_EQ(stored->state, r.state);
    EXPECT_EQ(stored->platformID, r.id);
    EXPECT_EQ(service.watched, r.id ? std::vector<int>{r.id} : std::vector<int>{});
    EXPECT_EQ(calls, 1) << "the phone is answered once";
    EXPECT_FALSE(std::filesystem::exists(j->filename.utf8()));
  }
  pressbridge::dispatch::answerMilliseconds = 30 * 1000;
}

// After a close the desktop reports by the job's uuid on its next link;
// only a link of the same account settles it, and a reply carrying the old
// link's request id settles nothing.
TEST_F(ReactorDispatch, AfterACloseOnlyTheDesktopsReportSettlesTheJob) {
  auto p = storePrinter("computer", model::actionPrint, "");
  // Held by pointer so that the first link can be destroyed in the middle of the test, before the
  // next ones connect.
  auto first = std::make_unique<desktopLink>(port, service);
  first->service->printMode = 1;
  auto j = newJob();
  outcome o;
  dispatch(p, j, o);
  auto request = nextPrint(*first);
  ASSERT_TRUE(request);
  // Read before the link goes, because the next link must be given the same account to count as
  // the desktop's return.
  const long long account = first->service->peerUid;
  first->desktop.close();
  // Waits until the service itself has noticed the close, so that the old link no longer counts as
  // open when the new ones arrive.
  ASSERT_TRUE(runUntil([&] { return first->service->sock == INVALID_SOCKET; }));
  first.reset();

  desktopLink second(port, service), stranger(port, service);
  second.service->printMode = 1;
  // These links come from the same test process, so the accounts are set by hand: second gets the
  // account of the closed link, stranger a different one.
  second.service->peerUid = account;
  stranger.service->peerUid = account + 1;
  // The old request's id on the new link: dropped.
  stderrCapture captured;
  reply(second, *request, R"("result":[0,9,0])");
  // A dropped reply gives no event to wait for, so the loop runs for a fixed 200 ms before the log
  // and the job are checked.
  runUntil([] { return false; }, 200);
  EXPECT_NE(captured.finish().find("dropped"), std::string::npos);
  EXPECT_FALSE(o.done);
  EXPECT_TRUE(pressbridge::dispatch::heldByDesktop(j->oid));

  // The report carries the job's uuid and then the triple of a print reply: error 0, state 9, id
  // 0. The stranger sends it well formed, so the account is the only ground for refusing it.
  const std::string report = R"({"method":"printEnded","params":[")" + j->uuid + R"(",0,9,0],"id":70})";
  auto refused = stranger.call(report);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["result"][0u], pressbridge::dispatch::unknownJob);
  // The right account but a string where the error number belongs. This has a result code of its
  // own, and the job stays held, as the later reports show.
  auto malformed = second.call(R"({"method":"printEnded","params":[")" + j->uuid + R"(","0",9,0],"id":71})");
  ASSERT_TRUE(malformed);
  EXPECT_EQ((*malformed)["result"][0u], pressbridge::dispatch::invalidReport);
  // Still under way: the bound starts again.
  pressbridge::dispatch::orphanMilliseconds = 400;
  auto underWay = second.call(R"({"method":"printEnded","params":[")" + j->uuid + R"(",0,5,0],"id":72})");
  ASSERT_TRUE(underWay);
  EXPECT_EQ((*underWay)["result"][0u], 0);
  // Two pauses of 250 ms make 500 ms, more than the bound of 400, yet just 250 ms have passed
  // since the report with id 73. If the bound still ran from the first report, the job would have
  // been given up by now.
  runUntil([] { return false; }, 250);
  underWay = second.call(R"({"method":"printEnded","params":[")" + j->uuid + R"(",0,5,0],"id":73})");
  runUntil([] { return false; }, 250);
  EXPECT_FALSE(o.done) << "the bound counts from the last report";
  auto settled = second.call(R"({"method":"printEnded","params":[")" + j->uuid + R"(",0,9,0],"id":74})");
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)["result"][0u], 0);
  // The callback given to dispatch on the first link is still the one that runs, now with the
  // outcome reported over the second.
  ASSERT_TRUE(runUntil([&] { return o.done; }));
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(model::job::findByOID(j->oid)->state, 9);
  EXPECT_FALSE(pressbridge::dispatch::heldByDesktop(j->oid));
  pressbridge::dispatch::orphanMilliseconds = 2 * 60 * 1000;
}

// A cancel while the job is converted reaches the job before any route:
// the desktop never hears of it. Once its "print" request is out the job is
// the desktop's until it answers.
TEST_F(ReactorDispatch, ACanceledJobIsNotSentAndASentOneIsHeldUntilTheReply) {
  desktopLink desktop(port, service);
  auto mine = storePrinter("mine", model::actionKeep, "");
  service.published[desktop.service.get()].insert("mine");

  auto early = newJob();
  early->state = 3;
  // A value the cancel is not expected to deliver. With 0 here, a callback that never ran would
  // look like a success.
  int canceled = -5;
  pressbridge::spooler_impl::instance().cancel(mine, early, [&](int e) { canceled = e; });
  EXPECT_EQ(canceled, 0);
  outcome o;
  // A canceled job still goes through dispatchJob and gets its callback at once, with error 0 and
  // state 7. Its file is deleted although no desktop ever saw it.
  dispatch(mine, early, o);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 7);
  EXPECT_FALSE(desktop.desktop.next(300));
  EXPECT_EQ(model::job::findByOID(early->oid)->state, 7);
  EXPECT_FALSE(std::filesystem::exists(early->filename.utf8()));

  auto held = newJob();
  outcome sent;
  dispatch(mine, held, sent);
  // Already held when dispatchJob returns, before the desktop has read the request, so there is no
  // moment in between at which the job belongs to nobody.
  EXPECT_TRUE(pressbridge::dispatch::heldByDesktop(held->oid));
  auto request = nextPrint(desktop);
  ASSERT_TRUE(request);
  EXPECT_TRUE(pressbridge::dispatch::heldByDesktop(held->oid));
  reply(desktop, *request, R"("result":[0,9,0])");
  ASSERT_TRUE(runUntil([&] { return sent.done; }));
  EXPECT_FALSE(pressbridge::dispatch::heldByDesktop(held->oid));
  EXPECT_EQ(sent.state, 9);
}

TEST_F(ReactorDispatch, TheJobFileIsOpenedToTheDesktopAccountForTheRequestOnly) {
  desktopLink desktop(port, service);
  desktop.service->printMode = 1;
  // Set by hand so that the entry for this account can be found by its number in the ACL text.
  desktop.service->peerUid = 65534;
  const std::string spool = folder() + "/spool";
  // Folder and file start out closed to other accounts, 0700 and 0600. Access for the desktop's
  // account must therefore come from the dispatch.
  mkdir(spool.c_str(), 0700);
  auto j = newJob(spool + "/doc-1.pdf");
  chmod(j->filename.utf8(), 0600);
  outcome o;
  dispatch(storePrinter("computer", model::actionPrint, ""), j, o);
  auto request = nextPrint(desktop);
  ASSERT_TRUE(request);
  // Returns the access ACL as one line of comma-separated entries with abbreviated types and
  // numeric ids, such as u:65534:r--, so the checks do not depend on account names. A path whose
  // ACL cannot be read gives an empty string.
  auto entryOf = [](const std::string& path) {
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    char* text = acl ? acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS) : nullptr;
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
  };
  // The file gets read, the folder just search permission: enough to open the path in the request,
  // not enough to list the other documents.
  EXPECT_NE(entryOf(j->filename.utf8()).find("u:65534:r--"), std::string::npos) << entryOf(j->filename.utf8());
  EXPECT_NE(entryOf(spool).find("u:65534:--x"), std::string::npos) << entryOf(spool);
  // In a POSIX ACL the mask limits named entries. The mode 0700 has no group permissions, so
  // without x in the mask the folder's entry for the account would have no effect.
  EXPECT_NE(entryOf(spool).find("m::--x"), std::string::npos) << entryOf(spool);  // the mask lets it through
  reply(desktop, *request, R"("result":[0,9,0])");
  ASSERT_TRUE(runUntil([&] { return o.done; }));
  // The folder outlives the job, so its entry has to be taken back explicitly, while the file's
  // entry disappears with the file.
  EXPECT_EQ(entryOf(spool).find("65534"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat(j->filename.utf8(), &st), 0);  // deleted: the desktop has its own copy
}

TEST_F(ReactorDispatch, DeviceNotificationComesBeforeThePrintRequest) {
  desktopLink desktop(port, service);
  desktop.service->printMode = 1;
  // Set directly and not through an observe call, which would first send the full lists and put
  // them ahead of the messages checked here.
  desktop.service->observing = true;
  for (const char* key : {"aa-bb-cc-dd-ee-ff", "aa-bb-cc-dd-ee-ff"}) {  // new, then known
    ASSERT_TRUE(pressbridge::reactor::authorizeDevice(key, "127.0.0.1"));
    outcome o;
    dispatch(storePrinter("computer", model::actionPrint, ""), newJob(), o);
    // Read with next() because nextPrint would skip the notification whose place is being checked.
    auto first = desktop.desktop.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["method"], "devicesWereUpdated");
    EXPECT_EQ((*first)["params"][0u][0u]["uuid"], key);
    auto second = desktop.desktop.next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["method"], "print");
    reply(desktop, *second, R"("result":[0,9,0])");
    ASSERT_TRUE(runUntil([&] { return o.done; }));
  }
  EXPECT_EQ(model::device::all().current()->uuid, "aa-bb-cc-dd-ee-ff");
}

TEST_F(ReactorDispatch, WithoutADesktopTheServiceSpoolerPrints) {
  const std::string file = folder() + "/page.pdf";
  // The spooler really renders this document, so newJob's stub will not do. The size is in points,
  // 72 to the inch: 8.5 by 11 inches.
  cairo_surface_t* s = cairo_pdf_surface_create(file.c_str(), 612, 792);
  cairo_t* cr = cairo_create(s);
  cairo_show_page(cr);
  // Cairo completes the file when the last reference to the surface goes, and the context holds
  // one. Both must be released before the job is dispatched.
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  auto p = storePrinter("computer", model::actionPrint, "", "pressbridge-color");
  auto j = newJob(file);
  outcome o;
  dispatch(p, j, o);
  ASSERT_TRUE(runUntil([&] { return o.done; }, 60000));
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.state, 5);
  // The queue chooses the id, so it is not known beforehand. The watched list and the stored row
  // are compared with what the callback received.
  EXPECT_GT(o.id, 0);
  EXPECT_EQ(service.watched, std::vector<int>{o.id});
  EXPECT_EQ(model::job::findByOID(j->oid)->platformID, o.id);
  // The queue is idle again for the tests after this one.
  EXPECT_EQ(printed::waitForEnd(L"pressbridge-color", o.id), DWORD(JOB_STATUS_PRINTED));
}

TEST_F(ReactorDispatch, DamagedDocumentsAbortInTheServiceSpoolerAndTheServiceGoesOn) {
  desktopLink desktop(port, service);  // not in print mode: the spooler prints
  const std::string dir = folder();
  fixtures::makePdf(dir + "/corrupt.pdf", 1, 612, 792);
  fixtures::truncateFile(dir + "/corrupt.pdf", 0.3);
  fixtures::makeJpeg(dir + "/cut.jpg", 400, 300);
  fixtures::truncateFile(dir + "/cut.jpg", 0.5);
  fixtures::writeText(dir + "/fake.png", "not an image at all");
  struct row {
    const char* file;
    const char* format;
  } rows[] = {{"corrupt.pdf", "application/pdf"}, {"cut.jpg", "image/jpeg"}, {"fake.png", "image/png"}};
  auto p = storePrinter("computer", model::actionPrint, "", "pressbridge-color");
  std::vector<smart_ptr<model::job>> jobs;
  // Sized before the first dispatch, because each callback keeps a reference to its element.
  // Growing the vector later could move the elements away.
  std::vector<outcome> outcomes(std::size(rows));
  stderrCapture captured;
  for (size_t i = 0; i < std::size(rows); ++i) {
    jobs.push_back(newJob(dir + "/" + rows[i].file));
    // newJob always sets the PDF format. The document's own format decides which spooler takes it,
    // as the PDFSpooler and IMGSpooler lines in the log show.
    jobs.back()->setFormat(pressbridge::ustring(rows[i].format));
    // All three jobs are handed over before the wait begins, so one failure must not keep the
    // others from ending.
    dispatch(p, jobs.back(), outcomes[i]);
  }
  const bool ended = runUntil([&] {
    for (const outcome& o : outcomes)
      if (!o.done) return false;
    return true;
  }, 30000);
  const std::string log = captured.finish();
  ASSERT_TRUE(ended);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].file);
    EXPECT_EQ(outcomes[i].error, -1);
    EXPECT_EQ(outcomes[i].state, 8);
    EXPECT_EQ(outcomes[i].id, 0);
    EXPECT_EQ(model::job::findByOID(jobs[i]->oid)->state, 8);  // stored aborted
  }
  EXPECT_TRUE(service.watched.empty());
  EXPECT_NE(log.find("PDFSpooler::setup:"), std::string::npos) << log;
  EXPECT_NE(log.find("pdfLoadFile() failed: "), std::string::npos) << log;
  // Counts occurrences that do not overlap, going on behind each hit. text must not be empty, or
  // the search would never advance.
  auto count = [&log](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  };
  // One of the three files is a PDF and two are images: hence two image set-ups, two load
  // failures, and three failed set-ups altogether.
  EXPECT_EQ(count("IMGSpooler::setup:"), 2u) << log;
  EXPECT_EQ(count("Unable to load image from file"), 2u) << log;
  EXPECT_EQ(count("setup() failed"), 3u) << log;

  // Still serving: a desktop's request is answered.
  auto answer = desktop.call(R"({"jsonrpc":"2.0","method":"attributes","id":7})");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 7);
  EXPECT_TRUE((*answer)["error"].isNull()) << rpctest::compact(*answer);
}
