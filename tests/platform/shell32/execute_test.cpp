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

// Copies the arguments into strings of its own before LocalFree releases the array, whose pointers
// are dead afterwards. A null result comes back as an empty vector, just like a line without
// arguments.
std::vector<std::wstring> split(const wchar_t* line) {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &n);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.push_back(argv[i]);
  LocalFree(argv);
  return out;
}

// Polls because ShellExecuteW returns without waiting for the started program: 100 tries, 50 ms
// apart, make about five seconds. An empty file counts as not ready, since the script's shell
// creates the output file before anything is printed into it. Returns an empty string when the
// time runs out.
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
  // The temporary stream above is closed at the end of its statement, so the script is complete
  // before it is made executable and started.
  chmod(script.c_str(), 0755);
  const std::wstring program(script.begin(), script.end());
  // A shell reading these parameters would run $(touch x) and end the command at the semicolon.
  // The script prints each argument in brackets, so the expected output shows both the untouched
  // text and where one argument ends and the next begins.
  HINSTANCE r = ShellExecuteW(nullptr, L"open", program.c_str(), L"\"/a b/$(touch x);c.pdf\" two", nullptr,
                              SW_SHOWNORMAL);
  // The result is not a real instance handle: a value above 32 means success, 32 or less is an
  // error code.
  EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
  EXPECT_EQ(waitForFile(out), "[/a b/$(touch x);c.pdf][two]");
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"/nonexistent/program", L"x", nullptr, 1)), 32);
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", L"/nonexistent/document.pdf", nullptr, nullptr, 1)),
            32);
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"print", program.c_str(), nullptr, nullptr, 1)), 32);
  std::system((std::string("rm -rf ") + folder).c_str());
}

// The started program's handle: still active while it runs, then its exit
// code, or 128 + the signal that ended it.
TEST(ShellExecuteEx, TheProcessHandleTellsHowTheProgramEnded) {
  struct Case {
    const wchar_t* parameters;
    DWORD code;
  } cases[] = {{L"-c \"exit 0\"", 0}, {L"-c \"exit 3\"", 3}, {L"-c \"kill -9 $$\"", 128 + 9}};
  // In the last case $$ is the started shell's own process id, so it kills itself with signal 9
  // and the code read is 128 + 9 = 137.
  for (const Case& c : cases) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag no process handle is returned; with it the caller owns hProcess and has to
    // close it.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = L"/bin/sh";
    info.lpParameters = c.parameters;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_GT(reinterpret_cast<intptr_t>(info.hInstApp), 32);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), WAIT_OBJECT_0);
    // A value that no case expects, so a call that succeeds without writing the code is noticed.
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, c.code) << c.parameters;
    CloseHandle(info.hProcess);
  }

  SHELLEXECUTEINFOW running{};
  running.cbSize = sizeof running;
  running.fMask = SEE_MASK_NOCLOSEPROCESS;
  running.lpFile = L"/bin/sleep";
  running.lpParameters = L"0.5";
  ASSERT_TRUE(ShellExecuteExW(&running));
  DWORD code = 0;
  // A timeout of 0 only asks for the state, and the half second of sleep leaves room for this and
  // the exit code query before the program ends.
  EXPECT_EQ(WaitForSingleObject(running.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(GetExitCodeProcess(running.hProcess, &code));
  EXPECT_EQ(code, DWORD(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(running.hProcess, 5000), WAIT_OBJECT_0);
  CloseHandle(running.hProcess);

  // A program that cannot start: no handle, the error as ShellExecuteW's.
  SHELLEXECUTEINFOW missing{};
  missing.cbSize = sizeof missing;
  missing.fMask = SEE_MASK_NOCLOSEPROCESS;
  missing.lpFile = L"/nonexistent/x";
  missing.lpParameters = L"a";
  EXPECT_FALSE(ShellExecuteExW(&missing));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reinterpret_cast<intptr_t>(missing.hInstApp), SE_ERR_FNF);
  EXPECT_EQ(missing.hProcess, nullptr);
}
