#include <windows.h>
#include <eventlog.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel32/file_test_support.h"

namespace {

// A socket of the test's own standing in for the syslog daemon.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.empty());
    path = folder + "/log";
    receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("PB_SYSLOG_SOCKET", path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PB_SYSLOG_SOCKET");
    close(receiver);
  }

  // The next datagram, or "" after a second without one.
  std::string receive() {
    pollfd p{receiver, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return "";
    char buf[16384];
    ssize_t n = recv(receiver, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  pbtest::temporaryFolder own{"eventlog"};
  std::string folder = own.path(), path;
  int receiver = -1;
};

// What follows the "<PRI>Mmm dd hh:mm:ss " head.
std::string afterTimestamp(const std::string& message) {
  size_t close = message.find('>');
  return close == std::string::npos || message.size() < close + 17 ? "" : message.substr(close + 17);
}

TEST_F(EventLog, EventTypesMapToSyslogLevels) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Pressbridge Service");
  ASSERT_NE(source, nullptr);
  struct {
    WORD type;
    const char* priority;  // facility user (8) + level
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, "<11>"},       {EVENTLOG_WARNING_TYPE, "<12>"},  {EVENTLOG_INFORMATION_TYPE, "<14>"},
      {EVENTLOG_SUCCESS, "<14>"},          {EVENTLOG_AUDIT_SUCCESS, "<14>"}, {EVENTLOG_AUDIT_FAILURE, "<14>"},
  };
  std::string tail = "Pressbridge Service[" + std::to_string(getpid()) + "]: ";
  for (auto& c : cases) {
    std::string line = "17 Mon Jan  1 00:00:00 2024 log.cpp pressbridge::log::write:42 type " +
                       std::to_string(c.type);
    LPCSTR strings[] = {line.c_str()};
    ASSERT_TRUE(ReportEventA(source, c.type, 0, 1, nullptr, 1, 0, strings, nullptr));
    std::string got = receive();
    EXPECT_EQ(got.substr(0, 4), c.priority) << got;
    EXPECT_EQ(afterTimestamp(got), tail + line) << got;
  }
  EXPECT_TRUE(DeregisterEventSource(source));
}

TEST_F(EventLog, StringsAreJoinedOneALine) {
  HANDLE source = RegisterEventSourceW(L"", L"Pressbridge Console");
  ASSERT_NE(source, nullptr);
  std::string tail = "Pressbridge Console[" + std::to_string(getpid()) + "]: ";

  LPCWSTR wide[] = {L"caf\u00e9", L"", L"\u20ac 3"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 3, 0, wide, nullptr));
  EXPECT_EQ(afterTimestamp(receive()), tail + "caf\xc3\xa9\n\n\xe2\x82\xac 3");

  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(afterTimestamp(receive()), tail);
  DeregisterEventSource(source);
}

TEST_F(EventLog, NoDaemonOrAFullQueueNeitherFailsNorBlocks) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Pressbridge Service");
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"nobody listens"};

  // The receiver never reads: its queue fills and later events are dropped.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  setenv("PB_SYSLOG_SOCKET", (folder + "/missing").c_str(), 1);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  DeregisterEventSource(source);
}

TEST_F(EventLog, Errors) {
  SetLastError(0);
  EXPECT_EQ(RegisterEventSourceW(L"otherhost", L"Pressbridge Service"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  HANDLE source = RegisterEventSourceA(nullptr, "Pressbridge Service");
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(DeregisterEventSource(source));

  LPCSTR strings[] = {"after deregistering"};
  EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeregisterEventSource(source));
  EXPECT_EQ(receive(), "");
}

}  // namespace
