/*
 * Checks the text of log lines by capturing stderr around the calls, and the copies sent to syslog
 * by receiving them on a socket of the test's own. The level is shared by the whole process, so
 * each test sets the one it needs before it logs. Registering the event source cannot be undone
 * within the process, so that test goes through failure, success and a repeated call in this
 * order.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include "core/stderr_capture.h"
#include "platform/kernel32/file_test_support.h"
#include <windows.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pressbridge;

namespace {

// Returns what one call writes to stderr, or an empty string when the level holds it back. The
// message goes through %s, so percent signs in it are not read as formats.
std::string logged(int level, const char* function, const char* file, int line, const char* message) {
  stderrCapture capture;
  log::write(level, function, file, line, "%s", message);
  return capture.finish();
}

// The day of the month is padded with a blank, so the fifth is written as a blank and a 5. The
// pattern must stay free of capture groups: the thread test counts on \1 being its own first
// group.
const char* const timePattern = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

}  // namespace

TEST(log, lineHasTheExactForm) {
  log::setLevel(3);
  stderrCapture capture;
  log::write(log::info, "pressbridge::test::run", "/work/main/core/log_test.cpp", 42, "hello %s %d", "world", 7);
  std::string text = capture.finish();
  // The match refers into text and does not copy it, so the captured line has to be a named string
  // that outlives it.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex(std::string("([0-9]+) (") + timePattern + ") log_test.cpp pressbridge::test::run:42 hello world 7\n")))
      << text;
  EXPECT_EQ(std::stoul(match[1]), GetCurrentThreadId());
}

TEST(log, thresholdDecidesWhatIsWritten) {
  // A line is written when its level is not above the threshold: at 3, levels 1 to 3 pass and 10
  // does not. Threshold 0 silences them all.
  struct {
    int threshold, level;
    bool written;
  } cases[] = {
      {0, 1, false}, {0, 2, false}, {0, 3, false}, {0, 10, false}, {3, 10, false}, {3, 3, true},
      {3, 2, true},  {3, 1, true},  {2, 3, false}, {1, 2, false},  {1, 1, true},   {10, 10, true},
  };
  for (const auto& c : cases) {
    log::setLevel(c.threshold);
    EXPECT_EQ(log::level(), c.threshold);
    EXPECT_EQ(!logged(c.level, "f", "f.cpp", 1, "text").empty(), c.written)
        << "threshold " << c.threshold << " level " << c.level;
  }
  log::setLevel(3);
}

TEST(log, skippedCallDoesNoFormattingAtAll) {
  log::setLevel(3);
  int evaluated = 0;
  stderrCapture capture;
  // Formatting this would crash: the call must return before it.
  log::write(log::verbose, "f", "f.cpp", 1, "%s", reinterpret_cast<const char*>(1));
  // The macro checks the level before its arguments are evaluated, so the increment does not
  // happen. A plain function call could skip only the formatting.
  PB_LOG(log::verbose, "f", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(capture.finish(), "");

  stderrCapture written;
  PB_LOG(log::info, "pressbridge::f", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(written.finish().find(" log_test.cpp pressbridge::f:"), std::string::npos);
}

TEST(log, fileNameLosesItsFolder) {
  log::setLevel(3);
  // The name starts after the last slash or backslash, also when a path mixes the two. A separator
  // in the very first position is kept, and an empty path leaves two blanks in a row before the
  // function.
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\src\\core\\socket.cpp", "socket.cpp"},
      {"/work/main/core/socket.cpp", "socket.cpp"},
      {"core/win32\\win32runloop.cpp", "win32runloop.cpp"},
      {"socket.cpp", "socket.cpp"},
      {"\\socket.cpp", "\\socket.cpp"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = logged(log::info, "fn", c.path, 7, "m");
    EXPECT_NE(text.find(std::string(" ") + c.name + " fn:7 m\n"), std::string::npos) << c.path << ": " << text;
  }
}

TEST(log, longMessagesAndLinesAreCut) {
  log::setLevel(3);
  std::string message(3000, 'm');
  std::string text = logged(log::info, "fn", "f.cpp", 1, message.c_str());
  ASSERT_FALSE(text.empty());
  // Of 3000 characters 1023 are kept. The 6 skipped here are the length of the function and line
  // part with its blanks.
  EXPECT_EQ(text.substr(text.find(" fn:1 ") + 6), std::string(1023, 'm') + "\n");

  // The function's 1500 and the message's 1023 characters exceed the bound for a whole line, which
  // is 2047. The line feed is added after the cut, giving 2048, so even a cut line is ended.
  std::string function(1500, 'f');
  text = logged(log::info, function.c_str(), "f.cpp", 1, message.c_str());
  EXPECT_EQ(text.size(), 2047u + 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST(log, lineEndsAtItsFirstLineFeed) {
  log::setLevel(3);
  // A message that brings its own line feed does not get a second one, and text behind the first
  // is dropped, so one call gives one line.
  std::string text = logged(log::info, "fn", "f.cpp", 1, "done\n");
  EXPECT_EQ(text.substr(text.size() - 6), " done\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  text = logged(log::info, "fn", "f.cpp", 1, "first\nsecond");
  EXPECT_EQ(text.substr(text.size() - 7), " first\n");
  EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST(log, linesOfManyThreadsStayWhole) {
  log::setLevel(3);
  stderrCapture capture;
  std::vector<std::thread> threads;
  // Each thread gets its own copy of t, because the loop changes the variable while the threads
  // run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::write(log::info, "fn", "f.cpp", t, "thread %d line %d", t, i);
    });
  for (auto& t : threads) t.join();
  std::istringstream lines(capture.finish());
  std::string line;
  int count = 0;
  // The thread number is logged both as the line number and in the message, and \1 demands that
  // the two agree. A line mixed from two threads fails here, and a lost one shows in the count of
  // 4 times 200.
  std::regex form(std::string("[0-9]+ ") + timePattern + " f.cpp fn:([0-3]) thread \\1 line [0-9]+");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

// Datagrams sent to a syslog socket of the test's own.
class syslogListener {
 public:
  // Binds the socket before its path is published in the environment, so that a logger which finds
  // the variable also finds a receiver. The path has to fit into sun_path, or it is cut.
  explicit syslogListener(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    setenv("PB_SYSLOG_SOCKET", path.c_str(), 1);
  }
  ~syslogListener() {
    unsetenv("PB_SYSLOG_SOCKET");
    close(fd);
  }
  // Takes everything queued so far and returns without waiting. A local datagram is in the queue
  // by the time its sender's call returns, and each recv gives exactly one, so one element is one
  // event.
  std::vector<std::string> received() {
    std::vector<std::string> all;
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) all.emplace_back(buffer, n);
    return all;
  }

 private:
  int fd;
};

// Registration happens once per process, so its failure and its success are
// one test.
TEST(log, eventSourceIsRegisteredOnceAndGetsEveryLine) {
  pbtest::temporaryFolder folder("log");
  const std::string& dir = folder.path();
  syslogListener syslog(dir + "/syslog");
  log::setLevel(10);

  // A registry root below a plain file cannot be written.
  std::ofstream(dir + "/file") << "x";
  // The parent of this path is a regular file, so nothing can be created below it. Lines must
  // still reach stderr then, but no event is sent.
  setenv("PB_REGISTRY_ROOT", (dir + "/file/registry").c_str(), 1);
  log::registerEventSource(log::serviceEventSource);
  EXPECT_NE(logged(log::error, "fn", "f.cpp", 1, "unregistered"), "");
  EXPECT_TRUE(syslog.received().empty());

  setenv("PB_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
  // The failed attempt does not count, so this call registers. The next one names another source
  // and changes nothing, as the events below show.
  log::registerEventSource(log::serviceEventSource);
  log::registerEventSource(log::consoleEventSource);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Pressbridge Service", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  wchar_t file[MAX_PATH] = {};
  DWORD type = 0, size = sizeof file;
  ASSERT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(file, program);
  // The size is in bytes and includes the terminating null character.
  EXPECT_EQ(size, (wcslen(program) + 1) * sizeof(wchar_t));
  DWORD types = 0;
  // The previous query stored its own result in size, so it has to be set again for the four bytes
  // of a DWORD.
  size = sizeof types;
  ASSERT_EQ(RegQueryValueExW(key, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(types, 31u);
  RegCloseKey(key);

  // A syslog priority is the facility times 8 plus the severity: with user as facility 1, an error
  // of severity 3 gives 11.
  struct {
    int level;
    const char* priority;  // user facility: error 11, warning 12, information 14
  } cases[] = {{log::error, "<11>"}, {log::warning, "<12>"}, {log::info, "<14>"}, {log::verbose, "<14>"}};
  for (const auto& c : cases) {
    std::string line = logged(c.level, "pressbridge::event", "f.cpp", c.level, "event\n");
    ASSERT_FALSE(line.empty());
    // The event carries the same text as the stderr line but without its line feed.
    line.pop_back();
    std::vector<std::string> events = syslog.received();
    ASSERT_EQ(events.size(), 1u) << "level " << c.level;
    EXPECT_EQ(events[0].substr(0, 4), c.priority);
    // One source, named once, whatever was asked later.
    std::string tail = "Pressbridge Service[" + std::to_string(getpid()) + "]: " + line;
    // Only the end is compared; what stands between the priority and the source name is left open.
    EXPECT_EQ(events[0].substr(events[0].size() - tail.size()), tail) << events[0];
  }

  // Level 0 silences the event source as well as stderr.
  log::setLevel(0);
  EXPECT_EQ(logged(log::error, "fn", "f.cpp", 1, "off"), "");
  EXPECT_TRUE(syslog.received().empty());
  log::setLevel(3);
  unsetenv("PB_REGISTRY_ROOT");
}
