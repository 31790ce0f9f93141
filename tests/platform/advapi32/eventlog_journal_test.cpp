// Events reach the journal under the source's whole name, as journalctl -t
// finds them, with the priority of their type. Needs the journal daemon that
// the test services start.
#include <windows.h>
#include <eventlog.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/advapi32/run_command.h"

namespace {

// This process's entries of the identifier, by message.
std::map<std::string, Json::Value> journalEntries(const std::string& identifier) {
  std::string output;
  runCommand({"journalctl", "--no-pager", "-o", "json", "-t", identifier, "_PID=" + std::to_string(getpid())}, "",
             &output);
  std::map<std::string, Json::Value> entries;
  std::istringstream lines(output);
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(lines, line)) {
    Json::Value entry;
    std::string errors;
    std::istringstream text(line);
    if (Json::parseFromStream(builder, text, &entry, &errors) && entry.isObject())
      entries[entry["MESSAGE"].asString()] = entry;
  }
  return entries;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat info;
    ASSERT_EQ(stat("/run/systemd/journal/socket", &info), 0) << "no journal daemon runs";
    // A named syslog socket would take the events instead.
    unsetenv("PB_SYSLOG_SOCKET");
  }
};

TEST_F(Journal, EventsAreReadBackByTheWholeSourceName) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Pressbridge Service");
  ASSERT_NE(source, nullptr);
  const std::string mark = "journal test " + std::to_string(getpid()) + " ";
  struct {
    WORD type;
    const char* priority;
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, "3"},
      {EVENTLOG_WARNING_TYPE, "4"},
      {EVENTLOG_INFORMATION_TYPE, "6"},
      {EVENTLOG_AUDIT_SUCCESS, "6"},
  };
  for (auto& c : cases) {
    // A line of the logger: its "%" must reach the journal as it is.
    const std::string text = mark + std::to_string(c.type) + " 100% done";
    LPCSTR strings[] = {text.c_str()};
    ASSERT_TRUE(ReportEventA(source, c.type, 0, 1, nullptr, 1, 0, strings, nullptr));
  }
  LPCWSTR wide[] = {L"caf\u00e9", L"two lines"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 2, 0, wide, nullptr));
  DeregisterEventSource(source);

  std::map<std::string, Json::Value> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (entries.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    entries = journalEntries("Pressbridge Service");
  }
  for (auto& c : cases) {
    const std::string text = mark + std::to_string(c.type) + " 100% done";
    SCOPED_TRACE(text);
    ASSERT_EQ(entries.count(text), 1u);
    EXPECT_EQ(entries[text]["PRIORITY"].asString(), c.priority);
    EXPECT_EQ(entries[text]["SYSLOG_IDENTIFIER"].asString(), "Pressbridge Service");
  }
  ASSERT_EQ(entries.count("caf\xc3\xa9\ntwo lines"), 1u);
  EXPECT_EQ(entries["caf\xc3\xa9\ntwo lines"]["PRIORITY"].asString(), "4");
}

}  // namespace
