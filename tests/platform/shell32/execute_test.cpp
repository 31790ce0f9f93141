// ShellExecuteW starts programs with an argument vector split by the
// Windows command-line rules, never through a shell.
#include <windows.h>
#include <shellapi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::wstring> split(const wchar_t* line) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(argv[i]);
  LocalFree(argv);
  return out;
}

std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace

TEST(CommandLineToArgv, WindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"", {}},
      {L"  a  b\tc ", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"a\\\\b \\\"", {L"a\\\\b", L"\""}},          // backslashes are literal unless before a quote
      {L"\"a\\\\\" b", {L"a\\", L"b"}},               // 2n backslashes and a quote: n, the quote groups
      {L"\"x\\\"y\"", {L"x\"y"}},                     // 2n+1: n and a literal quote
      {L"\"say \"\"hi\"\"\"", {L"say \"hi\""}},      // "" inside quotes
      {L"\"/tmp/my doc; rm -rf x.pdf\"", {L"/tmp/my doc; rm -rf x.pdf"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.args) << std::string(c.line, c.line + wcslen(c.line));
}

TEST(ShellExecute, StartsTheProgramWithTheArgumentsAsGiven) {
  char folder[] = "/tmp/pb-execute-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/args";
  const std::string script = std::string(folder) + "/show-args";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << out << "\n";
  chmod(script.c_str(), 0755);
  const std::wstring program(script.begin(), script.end());
  HINSTANCE r = ShellExecuteW(nullptr, L"open", program.c_str(), L"\"/a b/$(touch x);c.pdf\" two", nullptr,
                              SW_SHOWNORMAL);
  EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
  EXPECT_EQ(waitForFile(out), "[/a b/$(touch x);c.pdf][two]");
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"/nonexistent/program", L"x", nullptr, 1)), 32);
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"/nonexistent/document.pdf", nullptr, nullptr, 1)),
            32);
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"print", program.c_str(), nullptr, nullptr, 1)), 32);
  std::system((std::string("rm -rf ") + folder).c_str());
}
