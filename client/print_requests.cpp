// A job the service hands to the desktop: the document is copied under the
// service's own name into the printer's folder (for a printer that keeps
// documents without one, the Default folder in the user's documents), or,
// to be opened or printed, into a folder of such copies in the user's data
// folder; then the spooler performs it. A printed copy goes at once, one
// left for an opened program a day later.
#include "client/CPressbridgeDlg.h"

#include <shlobj.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winspool.h>

#include <memory>
#include <string>
#include <vector>

#include "airprint/spooler/job_files.h"
#include "airprint/spooler/spooler_win32.h"
#include "core/log.h"

using namespace pressbridge;

namespace {

const char* const printFunction = "CPressbridgeDlg::print";

// What an opened program may still read: copies younger than this stay.
constexpr unsigned long long copyLifetime = 24ULL * 3600 * 10000000;  // FILETIME ticks

// Inside the spool folder: the only folder the start-up sweep empties.
const wchar_t* const copiesFolderName = L"copies";

bool endsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

unsigned long long ticksOf(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Whether the computer has a printer of that name.
bool listedPrinter(const ustring& name) {
  DWORD needed = 0, returned = 0;
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  if (EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned) || needed == 0) return false;
  std::vector<BYTE> buffer(needed);
  if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &returned)) return false;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < returned; ++i)
    if (info[i].pPrinterName && name.wide == info[i].pPrinterName) return true;
  return false;
}

// A folder made when first needed; 0 or the Windows error.
DWORD makeFolder(const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_DIRECTORY;
}

// The folder of a printer that keeps documents without a folder of its
// own: "Pressbridge" in the user's documents folder.
DWORD defaultFolder(std::wstring& folder) {
  wchar_t documents[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, documents))) {
    const DWORD error = GetLastError();
    return error ? error : ERROR_PATH_NOT_FOUND;
  }
  folder = std::wstring(documents) + L"/Pressbridge";
  return makeFolder(folder);
}

// The service opens its file to this account alone, but the file's mode
// shows that grant in its group bits, which CopyFile keeps: a copy in a
// user's folder is for the user alone.
DWORD copyForTheUser(const std::wstring& source, const std::wstring& target) {
  const mode_t previous = umask(077);
  const BOOL copied = CopyFileW(source.c_str(), target.c_str(), TRUE);
  const DWORD error = copied ? 0 : GetLastError();
  umask(previous);
  if (copied) chmod(toUTF8(target.c_str()).c_str(), 0600);
  return error;
}

std::string textOf(const ustring& value) { return toUTF8(value.wide.c_str()); }

// The display name without its leading symbol, as the list shows it.
std::string shownName(const model::printer& printer) {
  const std::string& name = printer.displayName;
  if (name.size() > 3 && static_cast<unsigned char>(name[0]) == 0xEE) return name.substr(3);
  return name.empty() ? textOf(printer.name) : name;
}

bool runnable(const std::string& program) {
  if (program.find('/') == std::string::npos) return !program.empty();  // looked up in PATH
  struct stat st;
  return stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(program.c_str(), X_OK) == 0;
}

// Why a job failed, for the user (with the folder or program) and for the
// phone's answer (without anything of this computer's). Empty when it did
// not fail.
struct failure {
  std::string forUser, forPhone;
};
failure describeFailure(const model::printer& printer, const model::job& job, int error, int state,
                        const std::wstring& folder) {
  failure f;
  if (error == 0 && state != 8) return f;
  const std::string where = toUTF8(folder.c_str());
  if (printer.action == model::actionKeep || (error != 0 && error != -1 && printer.action != model::actionPrint &&
                                             (error == ERROR_PATH_NOT_FOUND || error == ERROR_DISK_FULL))) {
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        f.forUser = "the folder " + where + " does not exist";
        f.forPhone = "The printer's folder does not exist.";
        break;
      case ERROR_ACCESS_DENIED:
        f.forUser = "the folder " + where + " cannot be written";
        f.forPhone = "The printer's folder cannot be written.";
        break;
      case ERROR_DISK_FULL:
        f.forUser = "the disk of " + where + " is full";
        f.forPhone = "The disk of the printer's folder is full.";
        break;
      default:
        f.forUser = "it could not be copied into " + where + " (error " + std::to_string(error) + ")";
        f.forPhone = "The document could not be kept (error " + std::to_string(error) + ").";
        break;
    }
  } else if (printer.action == model::actionOpen) {
    const std::string program = textOf(printer.actionParam);
    if (!program.empty() && !runnable(program)) {
      f.forUser = "the program " + program + " could not be started";
      f.forPhone = "The program that opens the document could not be started.";
    } else if (!program.empty()) {
      f.forUser = "the program " + program + " failed";
      f.forPhone = "The program that opens the document failed.";
    } else {
      f.forUser = "no program of this desktop opened " + textOf(job.format) + " documents";
      f.forPhone = "The desktop has no program that opens the document.";
    }
    if (error != 0 && error != -1) f.forUser += " (error " + std::to_string(error) + ")";
  } else {
    f.forUser = "it could not be printed (error " + std::to_string(error) + ")";
    f.forPhone = "The document could not be printed (error " + std::to_string(error) + ").";
  }
  return f;
}

}  // namespace

void CPressbridgeDlg::tellUserOfFailure(const model::printer& printer, const model::job& job, int error, int state,
                                       const std::wstring& folder) {
  const failure f = describeFailure(printer, job, error, state, folder);
  if (f.forUser.empty()) return;
  noteFailure(job.uuid, f.forPhone);
  const char* verb = printer.action == model::actionKeep ? "keep" : printer.action == model::actionOpen ? "open" : "print";
  const std::string title = std::string("Pressbridge could not ") + verb + " a document";
  const std::string text = "\u201C" + textOf(job.name) + "\u201D for the printer \u201C" + shownName(printer) +
                           "\u201D: " + f.forUser + ".";
  tray.showNotice(fromUTF8(title), fromUTF8(text));
}

void CPressbridgeDlg::jobsDidStart() {
  spooler_impl& spooler = spooler_impl::instance();
  if (spooler.needsInitialization || spooler.spoolFolder().wide.empty()) {
    PB_LOG(log::error, "CPressbridgeDlg::jobsDidStart",
           "the spooler did not start: jobs for this program's printers are refused");
    return;
  }
  const std::wstring folder = spooler.spoolFolder().wide + L"/" + copiesFolderName;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"/*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (ticksOf(now) - ticksOf(entry.ftLastWriteTime) < copyLifetime) continue;
    const std::wstring old = folder + L"/" + entry.cFileName;
    if (!DeleteFileW(old.c_str()))
      PB_LOG(log::warning, "CPressbridgeDlg::jobsDidStart", "unable to remove the old copy %S: %d", old.c_str(),
             static_cast<int>(GetLastError()));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

// Shown at the first job it costs, not at every start of a window.
void CPressbridgeDlg::reportSpoolerFailure() {
  if (spoolerFailureShown) return;
  spoolerFailureShown = true;
  // After the job's reply, and outside the handler that found it.
  dispatch([] {
    AfxMessageBox(L"Pressbridge cannot keep, open or print documents: its spool folder could not be set up "
                  L"(is the image module missing?). Jobs for its printers are refused until it is restarted.",
                  MB_OK | MB_ICONERROR);
  });
}

void CPressbridgeDlg::print(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) {
  auto trace = std::make_shared<jobTrace>();
  // A failure to keep, open or print is told to the user, with what the job
  // was performed as; a job refused before that is only logged.
  print_callback told = [this, printer, job, trace, done](int error, int state, int platformJobID) {
    if (trace->started) tellUserOfFailure(*printer, *job, error, state, trace->folder);
    done(error, state, platformJobID);
  };
  perform(printer, job, trace, told);
}

void CPressbridgeDlg::perform(smart_ptr<model::printer> printer, smart_ptr<model::job> job,
                              std::shared_ptr<jobTrace> trace, print_callback done) {
  spooler_impl& spooler = spooler_impl::instance();
  if (spooler.needsInitialization) spooler.applicationWillInitialize();
  if (spooler.needsInitialization || spooler.spoolFolder().wide.empty()) {
    PB_LOG(log::error, printFunction, "refused job for printer %s: the spooler did not start", printer->uuid.c_str());
    done(-1, 8, 0);
    reportSpoolerFailure();
    return;
  }
  // Printers of this program's own table, with their stored action; the
  // service's printers of the computer only on paper. Either only while the
  // computer still has that queue.
  smart_ptr<model::printer> local = model::printer::findByUUID(printer->uuid);
  const bool computerPrinter = !local && printer->action == model::actionPrint;
  const bool onPaper = computerPrinter || (local && local->action == model::actionPrint);
  if ((!local && !computerPrinter) || (onPaper && !listedPrinter(local ? local->name : printer->name))) {
    PB_LOG(log::error, printFunction, "refused job for printer %s: not one of this program's", printer->uuid.c_str());
    done(-1, 8, 0);
    return;
  }
  // Only a file the service spooled: a regular file of root's, named as
  // the service names files of its format.
  const std::wstring source = job->filename.wide;
  const std::string path = job->filename.utf8();
  const std::wstring extension = jobfiles::kindOf(job->format).extension;
  const size_t slash = source.find_last_of(L"/\\");
  struct stat st;
  if (!endsWith(source, extension) || slash == std::wstring::npos || source.size() - slash - 1 <= extension.size() ||
      path.find("/../") != std::string::npos || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != 0) {
    PB_LOG(log::error, printFunction, "refused job file %s for printer %s", path.c_str(), printer->uuid.c_str());
    done(-1, 8, 0);
    return;
  }
  noteDocumentReceived(printer->uuid);
  if (local) {
    printer->name = local->name;
    printer->action = local->action;
    printer->actionParam = local->actionParam;
  }
  std::wstring folder = onPaper ? std::wstring() : local->directory.wide;
  trace->started = true;
  trace->folder = folder;
  // The copy is made here; the spooler works on it where it lies.
  printer->directory = ustring();
  const bool keep = printer->action == model::actionKeep;
  DWORD error = 0;
  if (folder.empty() && keep) {
    error = defaultFolder(folder);
    if (error != 0)
      PB_LOG(log::error, printFunction, "unable to make the default folder %S: %d", folder.c_str(),
             static_cast<int>(error));
    trace->folder = folder;
  } else if (folder.empty()) {
    folder = spooler.spoolFolder().wide + L"/" + copiesFolderName;
    error = makeFolder(folder);
    if (error != 0)
      PB_LOG(log::error, printFunction, "unable to make the folder %S: %d", folder.c_str(), static_cast<int>(error));
  }
  if (error != 0) {
    done(static_cast<int>(error), 8, 0);
    return;
  }
  // The service's name, with "-1", "-2", ... when the folder has it already;
  // a copy of our own, so the service may delete its file at the reply.
  const std::wstring stem = source.substr(slash + 1, source.size() - slash - 1 - extension.size());
  std::wstring target;
  error = jobfiles::placeUnderFreeName(
      folder + L"/" + stem, extension,
      [&source](const std::wstring& candidate) { return copyForTheUser(source, candidate); }, target);
  if (error != 0) {
    PB_LOG(log::error, printFunction, "CopyFile() failed: %d", static_cast<int>(error));
    done(static_cast<int>(error), 8, 0);
    return;
  }
  job->filename = ustring(target);
  if (keep) {
    done(0, 9, 0);  // kept where the user finds it
    return;
  }
  if (printer->action != model::actionPrint) {
    spooler.print(printer, job, done);
    return;
  }
  spooler.print(printer, job, [done, target](int error, int state, int platformJobID) {
    DeleteFileW(target.c_str());  // on paper now, or never
    done(error, state, platformJobID);
  });
}
