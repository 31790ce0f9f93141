// The real program under peers that would exhaust it: trickled bodies, too
// many connections, no descriptors left, refused uploads, a full disk and a
// kill mid-job; and pipelined requests answered in order. While each runs,
// another client's Get-Printer-Attributes is answered at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <cups/ipp.h>
#include "airprint/spooler/fixtures.h"
#include "airprint/urf_support.h"
#include "integration/ipp_service.h"
#include "integration/raw_peer.h"

using namespace ipptest;
using namespace rawpeer;

namespace {

const std::string queue = "pressbridge-color";

// Stops and joins a helper thread however the test leaves its scope: a
// failed assertion must not end the whole program with the thread running.
struct stopAndJoin {
  std::atomic<bool>& stop;
  std::thread& thread;
  ~stopAndJoin() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

int statusOf(ipp_t* answer) { return answer != nullptr ? static_cast<int>(ippGetStatusCode(answer)) : -1; }

class hostilePeers : public ippService {
 protected:
  // Milliseconds a Get-Printer-Attributes takes on a fresh connection from
  // its own address; a large figure when it is not answered.
  static double printerAttributesTime(const std::string& source = "127.0.0.250") {
    const auto start = Clock::now();
    peer client(source);
    // A small answer: the time is the service's turn, not the encoding.
    if (!client.connected || !client.send(post(ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 1, uriOf(queue), nullptr,
                                                          0, "printer-state"))))
      return 1e9;
    ipp_t* answer = client.answer(5000);
    const bool ok = statusOf(answer) == IPP_STATUS_OK;
    ippDelete(answer);
    return ok ? millisecondsSince(start) : 1e9;
  }

  // Asks for the printer's attributes every 100 ms while it lives; the
  // slowest answer.
  class prober {
   public:
    explicit prober(const std::string& source = "127.0.0.250") : thread([this, source] {
      while (!done) {
        slowest = std::max(slowest.load(), printerAttributesTime(source));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }) {}
    ~prober() { stop(); }
    double stop() {
      done = true;
      if (thread.joinable()) thread.join();
      return slowest;
    }

   private:
    std::atomic<bool> done{false};
    std::atomic<double> slowest{0};
    std::thread thread;
  };

  // Milliseconds a desktop link's "attributes" takes on a fresh link from
  // 127.0.0.1; a large figure when it is not answered.
  static double desktopAttributesTime() {
    const auto start = Clock::now();
    peer desktop;
    const std::string request = R"({"method":"attributes","id":3})";
    if (!desktop.connected || !desktop.send(std::to_string(request.size()) + ":" + request + ",")) return 1e9;
    const std::string reply =
        desktop.received(5000, [](const std::string& got) { return got.find("\"id\":3") != std::string::npos; });
    return reply.find("\"id\":3") != std::string::npos ? millisecondsSince(start) : 1e9;
  }

  static void expectPrinterAttributesStillPass() {
    std::string out;
    EXPECT_EQ(ipptool({"-tv", uriOf(queue), ipptoolFiles + "get-printer-attributes.test"}, &out), 0) << out;
  }

  // A stop and a start of the program, with the desktop link made again.
  void restart(const std::function<void()>& meanwhile = nullptr, bool kill = false) {
    link.reset();
    if (kill)
      program->kill();
    else
      program->stop();
    if (meanwhile) meanwhile();
    started = program->start();
    ASSERT_TRUE(started) << program->logText();
    link = std::make_unique<integration::observer>(rows);
    ASSERT_TRUE(link->connect());
    ASSERT_TRUE(call(R"({"method":"observe","params":[true],"id":1})", 1)) << program->logText();
    ASSERT_TRUE(waitForRows(testQueues)) << program->logText();
  }
};

TEST_F(hostilePeers, BodiesMustArriveAtARate) {
  // Neither job can print: its printer does not exist, so nothing is kept.
  const std::string head = ippRequest(IPP_OP_PRINT_JOB, 1, uriOf(queue) + "-none", "application/pdf");
  constexpr size_t step = 64 * 1024;
  prober probe;
  peer trickling, paced;
  ASSERT_TRUE(trickling.send(post(head + "%", 1000000)));
  ASSERT_TRUE(paced.send(post(head + std::string(step, '%'), 1000000)));
  const auto start = Clock::now();
  // The trickle's next byte would come in 20 s; a step every 4 s keeps
  // the other one going past the trickle's close.
  std::atomic<bool> pacedClosed{false};
  std::thread pacing([&] {
    for (int i = 0; i < 4 && !pacedClosed; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      if (!paced.send(std::string(step, '%'))) pacedClosed = true;
    }
  });
  EXPECT_TRUE(trickling.closedWithin(14000)) << "a trickled body held its connection";
  const double closedAfter = millisecondsSince(start);
  EXPECT_GE(closedAfter, 9000);
  EXPECT_LE(closedAfter, 12500);
  pacing.join();
  EXPECT_FALSE(pacedClosed) << "a body arriving at the rate was cut";
  EXPECT_FALSE(paced.closedWithin(100));
  EXPECT_LT(probe.stop(), answerBoundMs);
  expectPrinterAttributesStillPass();
}

// Accounts of this test's own for the peers' sockets: the kernel names them
// to the service, no passwd entry needed.
constexpr int firstAccount = 40011;

TEST_F(hostilePeers, AtTheCapsTheGreedyGiveWay) {
  // Unidentified, midway through their headers, or idle after an answer.
  auto open = [](std::vector<std::unique_ptr<peer>>& held, const std::string& source, int account, int i) {
    held.push_back(std::make_unique<peer>(source, account));
    if (i % 3 == 1) held.back()->send("GET / HTTP/1.1\r\nHo");
    if (i % 3 == 2)
      held.back()->send(post(ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 1, uriOf(queue), nullptr, 0, "printer-state")));
  };
  std::vector<std::unique_ptr<peer>> held;
  // Ten addresses of ten accounts, thirty each: more than all the slots,
  // each within its own cap; then forty from the well-behaved client's own
  // address and account, more than its cap.
  for (int a = 0; a < 10; ++a)
    for (int i = 0; i < 30; ++i) open(held, "127.0.0." + std::to_string(11 + a), firstAccount + a, i);
  for (int i = 0; i < 40; ++i) open(held, "127.0.0.1", -1, i);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    prober probe("127.0.0.1");
    // Reconnecting as fast as they are closed, as a greedy peer would; all
    // two hundred, so that room is made past the unidentified ones, which
    // the service accepts all at once and which are the oldest.
    std::atomic<bool> stop{false};
    std::thread greedy([&] {
      std::vector<std::unique_ptr<peer>> again;
      for (int i = 0; i < 200; ++i) {
        open(again, "127.0.0." + std::to_string(11 + i % 10), firstAccount + i % 10, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    stopAndJoin joined{stop, greedy};
    double slowestPrinter = 0, slowestDesktop = 0;
    for (int i = 0; i < 10; ++i) {
      slowestPrinter = std::max(slowestPrinter, printerAttributesTime("127.0.0.1"));
      slowestDesktop = std::max(slowestDesktop, desktopAttributesTime());
    }
    stop = true;
    greedy.join();
    const double probed = probe.stop();
    EXPECT_LT(slowestPrinter, answerBoundMs) << program->logText();
    EXPECT_LT(slowestDesktop, answerBoundMs);
    EXPECT_LT(probed, answerBoundMs);
    std::cout << "slowest Get-Printer-Attributes " << std::max(slowestPrinter, probed) << " ms, desktop attributes "
              << slowestDesktop << " ms\n";
  }
  // The connections that made room are named, of the peers that held the
  // most: the client's own account beyond its cap, the others beyond all.
  int closed = 0;
  for (auto& h : held) closed += h->closedWithin(1) ? 1 : 0;
  EXPECT_GE(closed, 340 - 256);
  const std::string log = program->logText();
  EXPECT_NE(log.find("making room for 127.0.0.1 (account 0): closing"), std::string::npos);
  EXPECT_NE(log.find("connection from 127.0.0.1 (account 0)"), std::string::npos);
  EXPECT_NE(log.find("(account " + std::to_string(firstAccount)), std::string::npos);
  for (const char* state : {"unidentified", "half-sent", "idle"})
    EXPECT_NE(log.find(std::string("closing ") + state + " connection from"), std::string::npos) << state;
  EXPECT_EQ(log.find("refusing connection from"), std::string::npos);
  held.clear();
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, WhenEverySlotIsBusyANewcomerIsToldToComeBack) {
  // Uploads within the body rate, to a printer that does not exist so that
  // nothing is kept: 8 accounts with 32 each fill every slot.
  const std::string head = ippRequest(IPP_OP_PRINT_JOB, 1, uriOf(queue) + "-none", "application/pdf");
  constexpr size_t step = 64 * 1024;
  constexpr size_t length = 64 * step;
  std::vector<std::unique_ptr<peer>> uploads;
  for (int a = 0; a < 8; ++a)
    for (int i = 0; i < 32; ++i) {
      uploads.push_back(std::make_unique<peer>("127.0.0." + std::to_string(31 + a), firstAccount + 20 + a));
      ASSERT_TRUE(uploads.back()->send(post(head + std::string(step, '%'), head.size() + length)));
    }
  std::atomic<bool> stop{false};
  std::thread pacing([&] {
    for (size_t sent = 2 * step; !stop && sent < length; sent += step) {
      for (int waited = 0; waited < 30 && !stop; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (size_t i = 1; i < uploads.size() && !stop; ++i) uploads[i]->send(std::string(step, '%'));
    }
  });
  stopAndJoin joined{stop, pacing};
  // Every upload is busy once the service has read its head (a busy
  // machine takes a while to read them all): the kernel holds less of each
  // than was sent.
  auto allRead = [&] {
    FILE* out = popen("ss -Htn state established '( sport = :6631 )'", "r");
    if (!out) return false;
    int read = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
      unsigned long queued = 0;
      char local[128] = {}, remote[128] = {};
      if (std::sscanf(line, "%lu %*u %127s %127s", &queued, local, remote) != 3) continue;
      const std::string from = remote;
      if (from.rfind("127.0.0.3", 0) == 0 && from[9] >= '1' && from[9] <= '8' && from[10] == ':' &&
          queued < head.size() + step)
        ++read;
    }
    pclose(out);
    return read == static_cast<int>(uploads.size());
  };
  EXPECT_TRUE(fixtures::runUntil(allRead, 10000)) << "the service did not read every upload's head";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const struct {
    const char* name;
    std::string first;  // what the newcomer sends
    bool answered;      // with 503, else closed
  } newcomers[] = {
      {"plain HTTP", post(ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 2, uriOf(queue), nullptr, 0, "printer-state")),
       true},
      {"a method written byte by byte", "G", true},
      {"TLS", std::string("\x16\x03\x01\x00\x05hello", 10), false},
  };
  for (const auto& c : newcomers) {
    SCOPED_TRACE(c.name);
    peer newcomer("127.0.0.41", firstAccount + 30);
    ASSERT_TRUE(newcomer.send(c.first));
    if (c.first == "G") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      newcomer.send("ET / HTTP/1.1\r\n");
    }
    const std::string answer = newcomer.received(5000);
    if (c.answered) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer << program->logText();
      EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, "");
    }
    EXPECT_TRUE(newcomer.closedWithin(1000));
  }
  EXPECT_NE(program->logText().find("refusing connection from 127.0.0.41"), std::string::npos);
  // A desktop link is no HTTP connection: its own cap holds for it.
  const double desktop = desktopAttributesTime();
  EXPECT_LT(desktop, answerBoundMs);
  // One upload ends; its connection, idle now, makes room for the next.
  ASSERT_TRUE(uploads[0]->send(std::string(length - step, '%')));
  ipp_t* refused = uploads[0]->answer(10000);
  EXPECT_EQ(statusOf(refused), IPP_STATUS_ERROR_NOT_FOUND);
  ippDelete(refused);
  // Answered in order: once the next request's answer is there, the whole
  // body has been read and the connection waits for a request.
  ASSERT_TRUE(uploads[0]->send(post(ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 3, uriOf(queue), nullptr, 0, "printer-state"))));
  ipp_t* next = uploads[0]->answer(10000);
  EXPECT_EQ(statusOf(next), IPP_STATUS_OK);
  ippDelete(next);
  const double served = printerAttributesTime("127.0.0.41");
  EXPECT_LT(served, answerBoundMs) << program->logText();
  std::cout << "desktop attributes " << desktop << " ms; the next newcomer served in " << served << " ms\n";
  EXPECT_NE(program->logText().find("making room for 127.0.0.41"), std::string::npos);
  stop = true;
  pacing.join();
  for (size_t i = 1; i < uploads.size(); ++i) EXPECT_FALSE(uploads[i]->closedWithin(1)) << i;
  uploads.clear();
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, OutOfDescriptorsTheListenerRests) {
  const pid_t pid = program->pid();
  ASSERT_GT(pid, 0);
  // The lowest descriptor number free in the program: as its limit, no
  // call that makes a descriptor succeeds.
  auto lowestFree = [pid] {
    std::set<int> used;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      used.insert(std::stoi(e.path().filename().string()));
    int n = 0;
    while (used.count(n) != 0) ++n;
    return n;
  };
  // Processor time of the program, in clock ticks.
  auto busy = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long long total = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i >= 14) total += std::stoll(f);
    return total;
  };
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree());
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<peer>> waiting;
    for (int i = 0; i < 4; ++i) {
      waiting.push_back(std::make_unique<peer>("127.0.0.3"));
      waiting.back()->send("GET / HTTP/1.1\r\nHo");
    }
    const bool failed = program->waitForLog("accept() failed: 10024", 5000);
    if (!failed) prlimit(pid, RLIMIT_NOFILE, &saved, nullptr);
    ASSERT_TRUE(failed) << program->logText();
    const long long before = busy();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long ticks = busy() - before;
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 5) << "the listener spun while out of descriptors";
  }
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(printerAttributesTime(), answerBoundMs) << program->logText();
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, RefusedUploadsWriteNothing) {
  const struct {
    const char* name;
    ipp_op_t operation;
    std::string suffix;  // after the printer's URI
    const char* format;
    int status;
  } cases[] = {
      {"wrong operation", IPP_OP_PRINT_URI, "", "application/pdf", IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED},
      {"wrong printer", IPP_OP_PRINT_JOB, "-none", "application/pdf", IPP_STATUS_ERROR_NOT_FOUND},
      {"wrong format", IPP_OP_PRINT_JOB, "", "application/x-pb-unknown", IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED},
  };
  constexpr size_t size = 50 * 1000 * 1000;
  const std::string chunk(1000 * 1000, '%');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prober probe;
    peer uploader;
    const std::string head = ippRequest(c.operation, 7, uriOf(queue) + c.suffix, c.format);
    ASSERT_TRUE(uploader.send(post(head, head.size() + size)));
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      ASSERT_TRUE(uploader.send(chunk));
      if (sent == size / 2) {
        EXPECT_TRUE(spoolFiles().empty()) << "a refused upload was written";
      }
    }
    ipp_t* answer = uploader.answer();
    EXPECT_EQ(statusOf(answer), c.status);
    ippDelete(answer);
    EXPECT_TRUE(spoolFiles().empty());
    EXPECT_LT(probe.stop(), answerBoundMs);
  }
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, FullDiskEndsTheJobWithAnError) {
  const std::string folder = spoolFolder().string();
  bool mounted = false;
  restart([&] { mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=80m,mode=0700") == 0; });
  if (!mounted) GTEST_SKIP() << "needs root to mount a small disk as the spool folder";
  const fs::path filler = spoolFolder() / "filler";
  auto fill = [&](uint64_t leaveFree) {
    const uint64_t free = fs::space(folder).available;
    const uint64_t more = free > leaveFree ? free - leaveFree : 0;
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(1 << 20, '\0');
    for (uint64_t done = 0; done < more && out; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), more - done)));
  };
  const struct {
    const char* name;
    uint64_t leaveFree;  // before the upload
    bool fillMidway;     // the disk fills up while the document arrives
    int status;
  } cases[] = {
      {"below the margin", 66ull << 20, false, IPP_STATUS_ERROR_REQUEST_ENTITY},
      {"a write fails", 70ull << 20, true, IPP_STATUS_ERROR_INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(filler);
    fill(c.leaveFree);
    prober probe;
    peer uploader;
    const std::string head = ippRequest(IPP_OP_PRINT_JOB, 3, uriOf(queue), "application/pdf");
    constexpr size_t size = 20 << 20;
    ASSERT_TRUE(uploader.send(post(head + std::string(64 * 1024, '%'), head.size() + size)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.fillMidway) fill(0);
    const std::string chunk(256 * 1024, '%');
    for (size_t sent = 64 * 1024; sent < size && uploader.send(chunk); sent += chunk.size()) {
    }
    ipp_t* answer = uploader.answer();
    EXPECT_EQ(statusOf(answer), c.status) << program->logText();
    ippDelete(answer);
    std::vector<std::string> left = spoolFiles();
    EXPECT_EQ(left, std::vector<std::string>{filler.string()});
    EXPECT_LT(probe.stop(), answerBoundMs);
  }
  {
    // Room for one more step of disk above the margin: the second of two
    // uploads under way is refused at once, the first goes on.
    fs::remove(filler);
    fill((64ull << 20) + (1536ull << 10));
    const std::string head = ippRequest(IPP_OP_PRINT_JOB, 5, uriOf(queue), "application/pdf");
    peer first, second;
    ASSERT_TRUE(first.send(post(head + std::string(64 * 1024, '%'), head.size() + (20 << 20))));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(second.send(post(head + std::string(64 * 1024, '%'), head.size() + (20 << 20))));
    ipp_t* refused = second.answer(5000);
    EXPECT_EQ(statusOf(refused), IPP_STATUS_ERROR_REQUEST_ENTITY) << program->logText();
    ippDelete(refused);
    EXPECT_FALSE(first.closedWithin(200)) << "the first upload was refused for the second's disk";
  }
  fixtures::runUntil([&] { return spoolFiles().size() == 1; }, 5000);
  EXPECT_EQ(spoolFiles(), std::vector<std::string>{filler.string()});
  restart([&] { ::umount(folder.c_str()); });
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, AKilledRunLeavesNothingForTheNext) {
  peer uploader;
  const std::string head = ippRequest(IPP_OP_PRINT_JOB, 4, uriOf(queue), "application/pdf");
  ASSERT_TRUE(uploader.send(post(head + std::string(2 << 20, '%'), head.size() + (8 << 20))));
  // A job's document, as a run that printed it before may have left it.
  fixtures::writeText((spoolFolder() / "doc-12+phone.pdf").string(), "%PDF-1.4");
  ASSERT_TRUE(fixtures::runUntil([&] { return spoolFiles().size() == 2; }, 5000));
  restart(nullptr, true);
  EXPECT_TRUE(spoolFiles().empty());
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, PipelinedAnswersComeInOrder) {
  const std::string urf = urftest::fileHeader(1) + urftest::encodePage(3, 600, 800, urftest::samplePage(3, 600, 800));
  const std::string printJob = post(ippRequest(IPP_OP_PRINT_JOB, 1, uriOf(queue), "image/urf") + urf);
  // The job the Print-Job makes is not known yet: any answer will do, after
  // the Print-Job's.
  const std::string jobAttributes = post(ippRequest(IPP_OP_GET_JOB_ATTRIBUTES, 2, uriOf(queue), nullptr, 1));
  prober probe;
  peer phone;
  ASSERT_TRUE(phone.send(printJob + jobAttributes));
  ipp_t* first = phone.answer(60000);
  ipp_t* second = phone.answer(20000);
  ASSERT_NE(first, nullptr) << program->logText();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ippGetRequestId(first), 1);
  EXPECT_EQ(statusOf(first), IPP_STATUS_OK) << program->logText();
  EXPECT_NE(ippFindAttribute(first, "job-id", IPP_TAG_INTEGER), nullptr);
  EXPECT_EQ(ippGetRequestId(second), 2);
  ippDelete(first);
  ippDelete(second);
  // Still open, and still served.
  ASSERT_TRUE(phone.send(post(ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 3, uriOf(queue)))));
  ipp_t* third = phone.answer(5000);
  EXPECT_EQ(statusOf(third), IPP_STATUS_OK);
  ippDelete(third);
  EXPECT_LT(probe.stop(), answerBoundMs);
  expectPrinterAttributesStillPass();
}

TEST_F(hostilePeers, DeepCollectionsAreRefusedAndTheServiceStays) {
  const std::string plain = ippRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, 5, uriOf(queue), nullptr, 0, "printer-state");
  // The request with one more operation attribute, a collection nested
  // `depth` levels, before its end-of-attributes tag.
  auto nested = [&](int depth) {
    std::string body = plain.substr(0, plain.size() - 1);
    body += std::string("\x34\x00\x01m\x00\x00", 6);
    for (int level = 1; level < depth; ++level) body += std::string("\x4a\x00\x00\x00\x01m\x34\x00\x00\x00\x00", 11);
    for (int level = 0; level < depth; ++level) body += std::string("\x37\x00\x00\x00\x00", 5);
    return body + "\x03";
  };
  struct nestingCase {
    int depth;
    int status;
  };
  prober probe;
  for (const nestingCase& t : {nestingCase{2, IPP_STATUS_OK}, nestingCase{17, IPP_STATUS_ERROR_BAD_REQUEST},
                               nestingCase{8000, IPP_STATUS_ERROR_BAD_REQUEST},
                               nestingCase{100000, IPP_STATUS_ERROR_BAD_REQUEST}}) {
    SCOPED_TRACE(t.depth);
    peer phone;
    // The service may close before a deep body is all sent.
    phone.send(post(nested(t.depth)));
    ipp_t* answer = phone.answer(5000);
    EXPECT_EQ(statusOf(answer), t.status) << program->logText();
    ippDelete(answer);
  }
  EXPECT_TRUE(program->running());
  EXPECT_NE(program->logText().find("collections nested deeper than 16 levels"), std::string::npos);
  EXPECT_LT(probe.stop(), answerBoundMs);
  expectPrinterAttributesStillPass();
}

}  // namespace
