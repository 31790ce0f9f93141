// A job handed to a desktop program over "print" is opened to the account
// of that program's connection, as the kernel names the loopback peer, for
// as long as the request lasts: the desktop runs in a child process under a
// local account the test makes, and reads the jobs' files in the service's
// spool folder while it answers, one request after the other.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/acl.h>
#include <acl/libacl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include "airprint/spooler/spooler_win32.h"
#include "service/local_accounts.h"
#include "service/reactor_support.h"

using namespace reactortest;
using pressbridge::smart_ptr;
namespace model = pressbridge::model;

namespace {

const char* const secret = "%PDF-1.4 only for the desktop that prints it\n";

// The file's contents as the calling process may read them, or "errno N".
std::string readAs(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "errno " + std::to_string(errno);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

std::string aclOf(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  char* text = acl ? acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS) : nullptr;
  std::string out = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return out;
}

class DispatchAccount : public reactorTest {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    user = "pbdesk" + std::to_string(getpid());
    ASSERT_TRUE(accounts::make(user)) << "useradd " << user;
  }
  static void TearDownTestSuite() { accounts::remove(user); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
    reactorTest::SetUp();
  }

  testReactor service;
  listener port;
  static std::string user;
};

std::string DispatchAccount::user;

}  // namespace

TEST_F(DispatchAccount, TheDesktopAccountReadsEachJobFileWhileItsRequestIsPending) {
  // The folders above the service's data folder let everyone through, as
  // /var/lib does.
  const pbtest::folders& folders = pbtest::useTemporaryFolders();
  chmod(folders.root.c_str(), 0711);
  pressbridge::spooler_impl& spooler = pressbridge::spooler_impl::instance();
  ASSERT_EQ(spooler.needsInitialization, 0);
  const std::string spool = spooler.spoolFolder().utf8();
  std::vector<smart_ptr<model::job>> jobs;
  std::vector<std::string> files;
  for (int i = 1; i <= 2; ++i) {
    files.push_back(spool + "/job-" + std::to_string(i) + ".pdf");
    std::ofstream(files.back()) << secret;
    chmod(files.back().c_str(), 0600);
    jobs.push_back(smart_ptr<model::job>(new model::job()));
    jobs.back()->uuid = "job-" + std::to_string(i);
    jobs.back()->setFormat(pressbridge::ustring("application/pdf"));
    jobs.back()->setFilename(pressbridge::ustring(files.back()));
    jobs.back()->save();
  }
  const long long uid = accounts::uidOf(user);
  ASSERT_GE(uid, 0);

  // The desktop: what it may read before it connects, then each job's file
  // while its request is pending. The second is read once the service has
  // taken the reply to the first (it answers a later request).
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    if (!accounts::become(user)) _exit(2);
    std::ostringstream out;
    out << readAs(files[0]) << '\0';
    rpctest::client c;
    if (!c.connect("127.0.0.1", port.port)) _exit(3);
    std::vector<Json::Value> requests;
    while (requests.size() < 2) {
      auto m = c.next(10000);
      if (!m) _exit(4);
      if ((*m)["method"] == "print") requests.push_back(*m);
    }
    for (const Json::Value& request : requests) {
      const std::string file = request["params"][1u]["filename"].asString();
      out << file << '\0' << readAs(file) << '\0';
      c.send(R"({"id":)" + rpctest::compact(request["id"]) + R"(,"result":[0,9,0]})");
      if (&request == &requests.back()) break;
      c.send(std::string(R"({"jsonrpc":"2.0","method":"attributes","id":100})"));
      for (;;) {
        auto m = c.next(10000);
        if (!m) _exit(5);
        if ((*m)["id"] == 100) break;
      }
    }
    const std::string text = out.str();
    if (write(results[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(6);
    close(results[1]);
    c.closedByPeer(10000);
    _exit(0);
  }
  close(results[1]);

  bool accepted = false;
  long long peer = -2;
  struct outcome {
    bool done = false;
    int error = -2, state = 0, id = -1;
  } outcomes[2];
  std::string pendingFile, pendingFolder;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && !(outcomes[0].done && outcomes[1].done)) {
    pollfd entry{port.socket->sock, POLLIN, 0};
    if (!accepted && ::poll(&entry, 1, 0) > 0) {
      accepted = true;
      smart_ptr<pressbridge::socket> socket = port.socket->accept();
      ASSERT_TRUE(socket);
      socket->delegate = static_cast<pressbridge::jsonrpc::connection::delegate*>(&service);
      smart_ptr<pressbridge::jsonrpc::connection> desktop(new pressbridge::jsonrpc::connection(
          *socket, service.closedCallback(&pressbridge::jsonrpc::manager::instance, false)));
      peer = desktop->peerUid;  // found when the link begins
      desktop->printMode = 1;
      auto p = storePrinter("computer", model::actionPrint, "");
      for (int i = 0; i < 2; ++i)
        service.dispatchJob(p, jobs[i], [&outcomes, i](int e, int s, int platformID) {
          outcomes[i] = outcome{true, e, s, platformID};
        });
      pendingFile = aclOf(files[0]);
      pendingFolder = aclOf(spool);
    }
    pump();
    if (waitpid(child, &status, WNOHANG) == child) break;
  }
  closeAllConnections();
  if (status == -1) waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string seen;
  char buffer[512];
  ssize_t n;
  while ((n = read(results[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
  close(results[0]);

  EXPECT_EQ(peer, uid);  // from the kernel, at accept
  const std::string entry = "u:" + std::to_string(uid) + ":";
  EXPECT_NE(pendingFile.find(entry + "r--"), std::string::npos) << pendingFile;
  EXPECT_NE(pendingFolder.find(entry + "--x"), std::string::npos) << pendingFolder;
  std::vector<std::string> fields;
  for (size_t at = 0, end; (end = seen.find('\0', at)) != std::string::npos; at = end + 1)
    fields.push_back(seen.substr(at, end - at));
  ASSERT_EQ(fields.size(), 5u) << seen;
  EXPECT_EQ(fields[0], "errno " + std::to_string(EACCES));  // not before the request
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(fields[1 + 2 * i], files[i]);
    EXPECT_EQ(fields[2 + 2 * i], secret);
    EXPECT_TRUE(outcomes[i].done);
    EXPECT_EQ(outcomes[i].error, 0);
    EXPECT_EQ(outcomes[i].state, 9);
    struct stat st;
    EXPECT_NE(stat(files[i].c_str(), &st), 0);  // the desktop has its own copy
  }
  EXPECT_EQ(aclOf(spool).find(entry), std::string::npos) << aclOf(spool);
  struct stat st;
  EXPECT_EQ(lstat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;  // owner-only again
}

// A job file that became a link (to a root file only root may read) is not
// opened to the desktop: the ACL change goes through the file itself, and
// the link's target keeps its mode and its ACL.
TEST_F(DispatchAccount, AJobFileThatIsALinkOpensNothing) {
  const pbtest::folders& folders = pbtest::useTemporaryFolders();
  chmod(folders.root.c_str(), 0711);
  pressbridge::spooler_impl& spooler = pressbridge::spooler_impl::instance();
  ASSERT_EQ(spooler.needsInitialization, 0);
  const std::string spool = spooler.spoolFolder().utf8();
  const std::string target = (folders.root / "root-only").string();
  std::ofstream(target) << secret;
  chmod(target.c_str(), 0600);
  const std::string link = spool + "/job-link.pdf";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  smart_ptr<model::job> job(new model::job());
  job->uuid = "job-link";
  job->setFormat(pressbridge::ustring("application/pdf"));
  job->setFilename(pressbridge::ustring(link));
  job->save();
  const std::string before = aclOf(target);

  // The desktop tries the target and the link while the request is pending.
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(results[0]);
    if (!accounts::become(user)) _exit(2);
    rpctest::client c;
    if (!c.connect("127.0.0.1", port.port)) _exit(3);
    for (;;) {
      auto m = c.next(10000);
      if (!m) _exit(4);
      if ((*m)["method"] != "print") continue;
      const std::string text = readAs(target) + '\0' + readAs(link) + '\0';
      if (write(results[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(6);
      c.send(R"({"id":)" + rpctest::compact((*m)["id"]) + R"(,"result":[0,9,0]})");
      break;
    }
    c.closedByPeer(10000);
    _exit(0);
  }
  close(results[1]);
  bool accepted = false, done = false;
  std::string pending;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && !done) {
    pollfd entry{port.socket->sock, POLLIN, 0};
    if (!accepted && ::poll(&entry, 1, 0) > 0) {
      accepted = true;
      smart_ptr<pressbridge::socket> socket = port.socket->accept();
      ASSERT_TRUE(socket);
      socket->delegate = static_cast<pressbridge::jsonrpc::connection::delegate*>(&service);
      smart_ptr<pressbridge::jsonrpc::connection> desktop(new pressbridge::jsonrpc::connection(
          *socket, service.closedCallback(&pressbridge::jsonrpc::manager::instance, false)));
      desktop->printMode = 1;
      auto p = storePrinter("computer", model::actionPrint, "");
      service.dispatchJob(p, job, [&done](int, int, int) { done = true; });
      pending = aclOf(target);
    }
    pump();
    if (waitpid(child, &status, WNOHANG) == child) break;
  }
  closeAllConnections();
  if (status == -1) waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string seen;
  char buffer[512];
  ssize_t n;
  while ((n = read(results[0], buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
  close(results[0]);
  const std::string refused = "errno " + std::to_string(EACCES);
  EXPECT_EQ(seen, refused + '\0' + refused + '\0');
  EXPECT_EQ(pending, before);
  EXPECT_EQ(aclOf(target), before);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  unlink(target.c_str());
}
