// ShellExecuteW and ShellExecuteExW over posix_spawn (a started program's
// handle says when it exited and how), and the Windows command-line
// splitting that turns its parameters into an argument vector.
#include <windows.h>
#include <shellapi.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "kernel32/errors.h"
#include "kernel32/handle.h"
#include "kernel32/text.h"

// Launches programs and documents and reports how they ended. ShellExecuteW and ShellExecuteExW
// both go through start, which builds an argument vector, spawns the child with this process's
// environment and leaves a detached thread waiting for it. If the caller asked for a handle, that
// thread and the handle table share one Process object, through which the exit code reaches
// GetExitCodeProcess. The splitter serves start as well as CommandLineToArgvW.
extern char** environ;

namespace {

// Quotes group characters and are dropped, so `a "b c" ""` gives three arguments, the last one
// empty. An unclosed quote runs to the end of the line.
std::vector<std::wstring> splitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> out;
  const wchar_t* p = line;
  for (;;) {
    while (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\r') ++p;
    if (!*p) break;
    std::wstring arg;
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t' && *p != L'\n' && *p != L'\r'))) {
      if (*p == L'\\') {
        size_t n = 0;
        while (*p == L'\\') ++n, ++p;
        // Backslashes are special only in front of a quote: each pair becomes one, and an odd one
        // left over makes the quote literal. Three and a quote give `\"`, two and a quote give one
        // backslash and a quote that opens or closes, and `C:\dir` stays as it is.
        if (*p == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2) {
            arg += L'"';
            ++p;
          }
        } else {
          arg.append(n, L'\\');
        }
      } else if (*p == L'"') {
        // Inside quotes a doubled quote is one literal quote and the quoted run goes on: `"a""b"`
        // gives `a"b`.
        if (quoted && p[1] == L'"') {
          arg += L'"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg += *p++;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool isProgram(const std::string& path) {
  struct stat st;
  if (path.find('/') == std::string::npos) return false;  // a bare name is looked up when it has parameters
  // Directories usually carry the execute bit too, hence the test for a regular file.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Failures travel as small numbers in the HINSTANCE; ShellExecuteExW treats results up to 32 as
// failed.
HINSTANCE failure(int code, DWORD error) {
  SetLastError(error);
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
}

}  // namespace

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
  if (!commandLine || !numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args = splitCommandLine(commandLine);
  // One block holds the pointer table with its null end and then the texts, so a single LocalFree
  // of the result releases everything. For `a bc` that is 3 pointers followed by 2 + 3 wide
  // characters.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(wchar_t);
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* table = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t i = 0; i < args.size(); ++i) {
    table[i] = text;
    wmemcpy(text, args[i].c_str(), args[i].size() + 1);
    text += args[i].size() + 1;
  }
  table[args.size()] = nullptr;
  *numArgs = int(args.size());
  return table;
}

namespace {

// A started program's handle object: an event signalled once it has exited.
class Process : public pb::kernel::Event {
 public:
  Process() : Event(true, false) {}
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

// Starts the program or opens the document; the child is reaped on a
// thread of its own, which records its end in `process` when there is one.
HINSTANCE start(LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                std::shared_ptr<Process> process) {
  if (operation && *operation && wcscmp(operation, L"open") != 0) return failure(SE_ERR_NOASSOC, ERROR_NOT_SUPPORTED);
  if (!file || !*file) return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
  const std::string target = pb::nativePath(file);
  std::vector<std::string> argv;
  // With parameters the file is always run, and posix_spawnp looks a bare name up in PATH. Without
  // them only a path to an executable file is run; the rest is opened as a document.
  if ((parameters && *parameters) || isProgram(target)) {
    argv.push_back(target);
    if (parameters)
      for (const auto& a : splitCommandLine(parameters)) argv.push_back(pb::toUtf8(a));
  } else {
    // Once xdg-open has been spawned the call counts as a success, so a missing document has to be
    // caught before that.
    if (access(target.c_str(), F_OK) != 0) return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    argv = {"xdg-open", target};
  }
  std::vector<char*> args;
  // The pointers lead into argv's strings, so argv must not change until the spawn is done.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of folder happens in the child; this process keeps its own.
  if (directory && *directory) posix_spawn_file_actions_addchdir_np(&actions, pb::nativePath(directory).c_str());
  pid_t pid = 0;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT) return failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    if (rc == EACCES) return failure(SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED);
    return failure(SE_ERR_OOM, pb::win32ErrorFromErrno(rc));
  }
  // Reaped here so it leaves no zombie, whether anyone waits for it or not.
  std::thread([pid, process] {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (!process) return;
    // An exit with 3 gives 3, an end by signal 9 gives 137, and a failed wait gives 1.
    process->exitCode = r < 0 ? DWORD(1) : WIFEXITED(status) ? DWORD(WEXITSTATUS(status))
                                      : WIFSIGNALED(status) ? DWORD(128 + WTERMSIG(status)) : DWORD(1);
    process->set();
  }).detach();
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}

}  // namespace

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand) {
  return start(operation, file, parameters, directory, nullptr);
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  std::shared_ptr<Process> process;
  HANDLE handle = nullptr;
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    process = std::make_shared<Process>();
    // The handle is made before the launch, so that a lack of handles is reported while nothing
    // has been started yet.
    handle = process->valid() ? pb::kernel::insert(process) : nullptr;
    if (!handle) {
      info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(SE_ERR_OOM));
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  info->hInstApp = start(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory, process);
  if (reinterpret_cast<intptr_t>(info->hInstApp) <= 32) {
    // Saved around erase so that the caller gets the reason start recorded.
    const DWORD error = GetLastError();
    if (handle) pb::kernel::erase(handle);
    SetLastError(error);
    return FALSE;
  }
  info->hProcess = handle;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
  auto process = pb::kernel::lookupAs<Process>(handle);
  if (!process || !exitCode) {
    SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The code is stored before the process is signalled.
  *exitCode = process->isSignalled() ? process->exitCode.load() : DWORD(STILL_ACTIVE);
  return TRUE;
}
