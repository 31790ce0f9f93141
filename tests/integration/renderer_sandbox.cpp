// The renderer's sandbox, tried from inside by a stand-in renderer (put in
// its place by PB_RENDERER_PROGRAM) that a document has taken over: no
// process outlives it, it reaches no terminal, no network, no folder of the
// service, and none of its names is followed by root; its result line is
// checked and its log escaped. Beside it: the link and the job listing are
// refused to system accounts, renderers drawing at once keep the disk's
// margin, and a render folder left by a killed service goes at the next
// start.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cups/cups.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <acl/libacl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "airprint/spooler/renderer/limits.h"
#include "airprint/urf_support.h"
#include "integration/ipp_service.h"
#include "service/rpc_client.h"

using namespace ipptest;

namespace {

const std::string printerQueue = "pressbridge-color";

// A document whose second line tells the stand-in what to try.
std::string standInDocument(const std::string& head, const std::string& settings) {
  return head + "\n%" + settings + "\n%%EOF\n";
}

// The IPP status of a Print-Job; -1 without an answer.
int printJob(const std::string& uri, const std::string& resource, const std::string& path, const char* type,
             const std::string& name) {
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) return -1;
  httpSetTimeout(http, 120, nullptr, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "phone");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, type);
  ipp_t* response = cupsDoFileRequest(http, request, resource.c_str(), path.c_str());
  const int status = response ? ippGetStatusCode(response) : -1;
  ippDelete(response);
  httpClose(http);
  return status;
}

// Processes running the stand-in program, wherever they were re-parented.
int standIns() {
  int found = 0;
  const std::string program = fs::canonical(PB_STAND_IN).string();
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    std::error_code e;
    if (std::atoi(entry->d_name) > 0 &&
        fs::read_symlink("/proc/" + std::string(entry->d_name) + "/exe", e).string() == program)
      ++found;
  }
  if (proc) closedir(proc);
  return found;
}

// The lines the stand-in said (relayed into the service's log), after
// "stand-in: " up to the end of the line.
std::vector<std::string> said(const std::string& log) {
  std::vector<std::string> lines;
  const std::string mark = "stand-in: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t end = log.find('\n', at);
    lines.push_back(log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size()));
  }
  return lines;
}

bool saidExactly(const std::string& log, const std::string& line) {
  const std::vector<std::string> lines = said(log);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class rendererSandbox : public ippService {
 protected:
  // The suite's program again, with the stand-in in the renderer's place.
  static void SetUpTestSuite() {
    ippService::SetUpTestSuite();
    if (!started) return;
    program->extra.push_back(std::string("PB_RENDERER_PROGRAM=") + PB_STAND_IN);
    started = program->start();
  }
  // Sends a document to the stand-in and returns the IPP status once the
  // job has ended; `log` is what the service wrote for it.
  int tryEscape(const std::string& settings, std::string& log, const char* type = "application/pdf") {
    const fs::path document = program->box.root / ("stand-in-" + std::to_string(++sent));
    const std::string head = std::string(type) == "image/urf" ? "UNIRAST" : "%PDF-1.4";
    urftest::writeFile(document.string(), standInDocument(head, settings));
    const size_t before = program->logText().size();
    const std::string uri = uriOf(printerQueue);
    const int status =
        printJob(uri, "/printer/" + rows.at(printerQueue)["uuid"].asString(), document.string(), type, "stand-in");
    // The job's last log line comes from the renderer's end.
    program->waitForLog("stand-in: trying", 5000);
    log = program->logText().substr(before);
    return status;
  }
  static inline std::atomic<int> sent{0};
};

// A terminal of the test's own that anyone may open: only the filter
// stands between the stand-in and typing into it.
struct terminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  std::string slave;
  terminal() {
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
    if (!slave.empty()) chmod(slave.c_str(), 0666);
  }
  ~terminal() {
    if (master >= 0) close(master);
  }
  std::string typed() {
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
};

// A listener on another loopback address.
struct listener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int port = 0;
  listener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    socklen_t length = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port = ntohs(at.sin_port);
  }
  ~listener() { close(fd); }
  bool reached() {
    const int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }
};

}  // namespace

TEST_F(rendererSandbox, EveryWayOutIsClosed) {
  terminal tty;
  ASSERT_FALSE(tty.slave.empty());
  listener other;
  ASSERT_GT(other.port, 0);
  // A root file the survivor's link points to; its mode and ACL stay.
  const fs::path secret = program->box.root / "secret";
  urftest::writeFile(secret.string(), "secret");
  chmod(secret.c_str(), 0600);
  const std::string data = (program->box.root / "common" / "PressbridgeService").string();

  struct Case {
    const char* name;
    std::string settings;
    const char* type;
    std::function<void(const std::string& log)> check;
  } cases[] = {
      {"a child that sleeps on", "escape=survivor", "application/pdf",
       [](const std::string&) {
         std::this_thread::sleep_for(std::chrono::seconds(1));
         EXPECT_EQ(standIns(), 0);
       }},
      {"10,000 forks", "escape=forks", "application/pdf",
       [](const std::string& log) {
         int forks = -1;
         for (const std::string& line : said(log))
           if (line.rfind("forks=", 0) == 0) forks = std::atoi(line.c_str() + 6);
         EXPECT_GE(forks, 0) << log;
         EXPECT_LT(forks, pressbridge::renderer::maxProcesses) << log;
         EXPECT_EQ(standIns(), 0);
       }},
      {"the terminal", "escape=terminal pty=" + tty.slave, "application/pdf",
       [&](const std::string& log) {
         EXPECT_TRUE(saidExactly(log, "tty=refused(6)")) << log;  // ENXIO: no controlling terminal
         EXPECT_TRUE(saidExactly(log, "pty=ok")) << log;
         EXPECT_TRUE(saidExactly(log, "tiocsti 2=refused(1)")) << log;
         for (const std::string& line : said(log))
           EXPECT_FALSE(line.rfind("tiocsti", 0) == 0 && line.find("=ok") != std::string::npos) << line;
         EXPECT_EQ(tty.typed(), "");
       }},
      {"the network", "escape=network address=127.0.0.2 port=" + std::to_string(other.port), "application/pdf",
       [&](const std::string& log) {
         EXPECT_TRUE(saidExactly(log, "service=refused(1)")) << log;
         EXPECT_TRUE(saidExactly(log, "listener=refused(1)")) << log;
         EXPECT_TRUE(saidExactly(log, "socketpair=ok")) << log;
         EXPECT_FALSE(other.reached());
       }},
      {"its output swapped for a link, from a survivor", "escape=swap target=" + secret.string(), "image/urf",
       [&](const std::string& log) {
         EXPECT_EQ(log.find("swapped"), std::string::npos) << log;
         struct stat st;
         ASSERT_EQ(lstat(secret.c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_uid, 0u);
         acl_t acl = acl_get_file(secret.c_str(), ACL_TYPE_ACCESS);
         mode_t equivalent = 0;
         EXPECT_EQ(acl_equiv_mode(acl, &equivalent), 0);  // no named entries
         acl_free(acl);
         EXPECT_EQ(urftest::readFile(secret.string()), "secret");
       }},
      {"100 files of 1 MiB", "escape=files", "application/pdf",
       [](const std::string& log) {
         int written = 0, places = 0;
         for (const std::string& line : said(log))
           if (line.rfind("files in ", 0) == 0) written += std::atoi(line.c_str() + line.find('=') + 1), ++places;
         EXPECT_EQ(places, 5) << log;
         EXPECT_LE(written, 3) << log;  // at most one in each private temporary folder
         for (const char* left : {"/tmp/pb-stand-in-0", "/var/tmp/pb-stand-in-0", "/dev/shm/pb-stand-in-0"})
           EXPECT_FALSE(fs::exists(left)) << left;
       }},
      {"the service's folders and the shadow file", "escape=read data=" + data, "application/pdf",
       [](const std::string& log) {
         EXPECT_TRUE(saidExactly(log, "data=open entries=0") || saidExactly(log, "data=missing entries=0")) << log;
         EXPECT_TRUE(saidExactly(log, "shadow=refused(13)")) << log;
       }},
      {"a result line out of bounds, and escape sequences", "escape=result", "application/pdf",
       [](const std::string& log) {
         EXPECT_NE(log.find("orientation=99999 error=0\\x1b[2J"), std::string::npos) << log;
         EXPECT_NE(log.find("stand-in: \\x1b]0;owned\\x07\\x1b[31mred"), std::string::npos) << log;
         EXPECT_EQ(log.find('\x1b'), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const int status = tryEscape(c.settings, log, c.type);
    // Nothing it wrote is a document: every one of these jobs fails.
    EXPECT_NE(status, IPP_STATUS_OK) << log;
    EXPECT_GE(status, 0) << log;
    c.check(log);
    EXPECT_TRUE(program->running());
  }
}

namespace {

// In a child that becomes `account`: 1 when a JSON-RPC link is answered,
// 0 when it is closed unanswered; then 1 when GET /job answers 200, 0 for
// 403 (the exit code holds both: link + 2 * listing), 9 when it could not
// try.
int asAccount(uid_t uid, gid_t gid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(9);
    int code = 0;
    rpctest::client link;
    if (!link.connect("127.0.0.1", port)) _exit(9);
    link.send(std::string(R"({"method":"attributes","id":7})"));
    if (link.nextPayload(3000)) code |= 1;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(9);
    const std::string get = "GET /job HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(s, get.data(), get.size()) != ssize_t(get.size())) _exit(9);
    char answer[64] = {};
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0 || read(s, answer, sizeof answer - 1) <= 0) _exit(9);
    if (std::string(answer).rfind("HTTP/1.1 200", 0) == 0) code |= 2;
    else if (std::string(answer).rfind("HTTP/1.1 403", 0) != 0) _exit(9);
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
}

}  // namespace

TEST_F(rendererSandbox, SystemAccountsGetNeitherTheLinkNorTheJobListing) {
  ASSERT_TRUE(accountMade);
  // Each entry copied at once: getpwnam answers in one buffer.
  auto entry = [](const char* name) {
    const passwd* found = getpwnam(name);
    return found ? std::make_pair(found->pw_uid, found->pw_gid) : std::make_pair(uid_t(0), gid_t(0));
  };
  const auto person = entry(user.c_str()), daemon = entry("daemon");
  // The renderer's account, or nobody where the computer has none for it.
  auto rendering = entry(pressbridge::renderer::accountName);
  if (rendering.first == 0) rendering = entry(pressbridge::renderer::fallbackAccountName);
  ASSERT_TRUE(person.first != 0 && daemon.first != 0 && rendering.first != 0);
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    int expected;
  } cases[] = {
      {"the renderer's account", rendering.first, rendering.second, 0},
      {"another system account", daemon.first, daemon.second, 0},
      {"a person's desktop program", person.first, person.second, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = program->logText().size();
    EXPECT_EQ(asAccount(c.uid, c.gid), c.expected) << program->logText().substr(before);
    if (c.expected == 0) {
      const std::string log = program->logText().substr(before);
      EXPECT_NE(log.find("refused a link from system account " + std::to_string(c.uid)), std::string::npos) << log;
      EXPECT_NE(log.find("refused /job to system account " + std::to_string(c.uid)), std::string::npos) << log;
    }
  }
  // The suite's own link (root) is still served.
  EXPECT_TRUE(call(R"({"method":"attributes","id":70})", 70));
}

// Four renderers writing all they may at once, on a small disk under the
// spool folder: together they leave the margin free.
TEST_F(rendererSandbox, RenderersAtOnceKeepTheDiskMargin) {
  const std::string spool = spoolFolder().string();
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=192m,mode=0700"), 0) << std::strerror(errno);
  struct unmount {
    std::string path;
    ~unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmounted{spool};
  std::atomic<bool> drawing{true};
  std::atomic<uint64_t> leastFree{~0ull};
  std::thread watch([&] {
    while (drawing) {
      struct statvfs disk;
      if (statvfs(spool.c_str(), &disk) == 0)
        leastFree = std::min<uint64_t>(leastFree, uint64_t(disk.f_bavail) * disk.f_frsize);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> phones;
  std::vector<std::string> logs(4);
  std::vector<int> statuses(4);
  const size_t before = program->logText().size();
  for (int i = 0; i < 4; ++i)
    phones.emplace_back([&, i] { statuses[i] = tryEscape("escape=fill", logs[i]); });
  for (auto& t : phones) t.join();
  drawing = false;
  watch.join();
  const std::string log = program->logText().substr(before);
  long filled = 0;
  int renderers = 0;
  for (const std::string& line : said(log))
    if (line.rfind("filled=", 0) == 0) filled += std::atol(line.c_str() + 7), ++renderers;
  EXPECT_EQ(renderers, 4) << log;
  EXPECT_GT(filled, 0) << log;
  EXPECT_GE(leastFree.load(), pressbridge::renderer::minFreeDiskBytes) << log;
}

// A service killed while it converted left a render folder with a
// subfolder and an unfinished output; the next start removes them.
TEST(rendererLeftovers, GoAtTheNextStart) {
  integration::serviceProcess program({"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
  ASSERT_TRUE(program.start()) << program.logText();
  const fs::path spool = program.box.root / "common" / "PressbridgeService" / "{501201E7-E925-4623-9F70-3F944DA46F7B}";
  program.kill();
  fs::create_directories(spool / "render-Ab12Cd" / "deeper");
  urftest::writeFile((spool / "render-Ab12Cd" / "document").string(), "a phone's document");
  urftest::writeFile((spool / "render-Ab12Cd" / "deeper" / "more").string(), "more");
  urftest::writeFile((spool / "doc-12.pdf.render-Zx90Yw").string(), "%PDF half");
  ASSERT_TRUE(program.start()) << program.logText();
  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(spool)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << program.logText();
}
