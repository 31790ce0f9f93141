// The spooler: keeps the spool folder and performs jobs. Action-2 jobs
// print on a print thread (WinSpooler); their completion, and that of
// cancel, come back on the run loop.
#include "airprint/spooler/spooler_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cwctype>
#include <utility>
#include "core/log.h"
#include "core/thread.h"
#include "airprint/spooler/renderer_process.h"

namespace pressbridge {

namespace {

// Built during static initialization, when no folder is touched yet; the disk work waits for
// applicationWillInitialize, which instance() runs on first use if nothing has run it before.
spooler_impl theSpooler;

// Compares without regard to case, so "image/JPEG" matches "image/jpeg". The lengths are compared
// first, which keeps the loop within both strings; "application/pdf;x" fails there already.
bool sameText(const std::wstring& a, const wchar_t* b) {
  const size_t n = wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// An existing spool folder is ours only when it is a real folder of our
// own account, never a link someone left in its place.
bool isOwnFolder(const std::wstring& path) {
  struct stat st;
  const std::string native = toUTF8(path.c_str());
  // lstat reports on the name itself. With stat, a link to a directory would pass the S_ISDIR test
  // as if it were the directory.
  return lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

// A fixed name, so each start finds the folder of the one before. That makes ERROR_ALREADY_EXISTS
// an ordinary result in applicationWillInitialize.
const wchar_t* const spooler_impl::folderName = L"{501201E7-E925-4623-9F70-3F944DA46F7B}";

// Documents are decoded by the renderer alone, which loads the image
// module itself: nothing of it is loaded here.
spooler_impl::spooler_impl() {}

spooler_impl::~spooler_impl() {}

// A failed initialization leaves needsInitialization set, so the next call tries again. The caller
// gets the object either way and is not told of the failure here.
spooler_impl& spooler_impl::instance() {
  if (theSpooler.needsInitialization) theSpooler.applicationWillInitialize();
  return theSpooler;
}

// Finds the data folder, creates the spool folder or accepts an existing one, narrows its
// permissions, and only then publishes the path. needsInitialization is cleared last, so each
// early return of 1 leaves the spooler marked as not ready. Once ready, further calls return 0
// without touching the disk.
int spooler_impl::applicationWillInitialize() {
  static const char* const function = "pressbridge::spooler_impl::applicationWillInitialize";
  if (needsInitialization == 0) return 0;
  // The service's own data folder, never a folder others may write to.
  workspace& space = workspace::instance();
  // instance() can bring us here before the workspace has been set up, and dataDirectory() is read
  // on the next line.
  if (space.needsInitialization) space.applicationWillInitialize();
  std::wstring base = space.dataDirectory().wide;
  // With an empty base the path below would become "/" plus folderName, a folder in the root of
  // the file system.
  if (base.empty()) {
    PB_LOG(log::error, function, "Unable to create default spool folder");
    return 1;
  }
  std::wstring folder = base + L"/" + folderName;
  // An empty DACL: the owner alone.
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ACL empty{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  // TRUE with a pointer to an empty list grants nothing; TRUE with a null pointer would grant
  // everyone full access. The descriptor keeps the address of the list, so both must live until
  // CreateDirectoryW has returned.
  SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  if (!CreateDirectoryW(folder.c_str(), &attributes)) {
    DWORD error = GetLastError();
    // The error is read before isOwnFolder makes calls of its own. A folder that exists but is not
    // ours is logged as ERROR_ACCESS_DENIED, since "already exists" would hide why it was refused.
    if (error != ERROR_ALREADY_EXISTS || !isOwnFolder(folder)) {
      PB_LOG(log::error, function, "CreateDirectory failed(%S) failed: %d", folder.c_str(),
             static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_ACCESS_DENIED : error));
      return 1;
    }
  }
  // Needed for a folder that was already there too: CreateDirectoryW applies its attributes to a
  // new folder only.
  if (!applyPermissions(folder.c_str())) {
    PB_LOG(log::error, function, "Unable to set permissions on spool folder");
    return 1;
  }
  spoolFolderPath = ustring(folder);
  WinSpooler::outputFolder = spoolFolderPath.utf8();
  PB_LOG(log::info, function, "spool folder is %S", folder.c_str());
  needsInitialization = 0;
  return 0;
}

// Hands on the outcome of applicationWillInitialize: 0 when the folder is ready, nonzero when that
// step failed.
int spooler_impl::applicationDidInitialize() { return needsInitialization; }

void spooler_impl::applicationWillTerminate() {}

// Reads the folder's access list, builds a copy without the entries for the users group and for
// everyone, and writes the copy back through the same handle. Every exit after the open must close
// the handle, and every exit after the list is read must free the descriptor as well.
bool spooler_impl::applyPermissions(const wchar_t* folder) {
  static const char* const function = "pressbridge::spooler_impl::applyPermissions";
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The two rights asked for
  // are those needed to read the access list and to replace it.
  HANDLE h = CreateFileW(folder, READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    PB_LOG(log::error, function, "CreateFile(%S) failed: %d", folder, static_cast<int>(GetLastError()));
    return false;
  }
  // Points into the descriptor and is not an allocation of its own, so the descriptor may be freed
  // only after SetEntriesInAclW has read the list.
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current, nullptr,
                             &descriptor);
  if (rc != ERROR_SUCCESS) {
    PB_LOG(log::error, function, "GetSecurityInfo() failed: %d", static_cast<int>(rc));
    CloseHandle(h);
    return false;
  }
  // Owner-only: whatever the users and everyone had is taken away.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY, world = SECURITY_WORLD_SID_AUTHORITY;
  PSID users = nullptr, everyone = nullptr;
  // The two identifiers are S-1-5-32-545 (the built-in users group) and S-1-1-0 (everyone).
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                &users) ||
      !AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    PB_LOG(log::error, function, "AllocateAndInitializeSid() failed: %d", static_cast<int>(GetLastError()));
    // Set when the first allocation worked and the second failed; null when the first one failed.
    if (users) FreeSid(users);
    LocalFree(descriptor);
    CloseHandle(h);
    return false;
  }
  EXPLICIT_ACCESS_W entries[2] = {};
  PSID sids[2] = {users, everyone};
  for (int i = 0; i < 2; ++i) {
    // REVOKE_ACCESS removes the entries a trustee has, so no access mask needs to be filled in.
    entries[i].grfAccessMode = REVOKE_ACCESS;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_GROUP : TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries the pointer to the SID in place of a name, hence the
    // cast.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  // An empty list to start from, so that the result is never a null DACL.
  ACL empty{ACL_REVISION, 0, sizeof(ACL), 0, 0};
  PACL merged = nullptr;
  rc = SetEntriesInAclW(2, entries, current ? current : &empty, &merged);
  // The merged list is an allocation of its own holding copies, so its sources can go now, whether
  // or not the merge worked.
  FreeSid(users);
  FreeSid(everyone);
  LocalFree(descriptor);
  bool ok = rc == ERROR_SUCCESS;
  if (!ok) PB_LOG(log::error, function, "SetEntriesInAcl() failed: %d", static_cast<int>(rc));
  if (ok && merged) {
    // Must not be reached with a null list: that would set a null DACL, which lets everyone in.
    rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged, nullptr);
    if (rc != ERROR_SUCCESS) {
      PB_LOG(log::error, function, "SetSecurityInfo() failed: %d", static_cast<int>(rc));
      ok = false;
    }
  }
  if (merged) LocalFree(merged);
  CloseHandle(h);
  return ok;
}

ustring& spooler_impl::spoolFolder() { return spoolFolderPath; }

// The milliseconds are cut to whole seconds: at 12345678 ms the prefix "job" gives "job-12345".
// Calls with the same prefix within one second get the same name.
ustring spooler_impl::uniqueName(const ustring& prefix) {
  wchar_t buffer[260];
  swprintf(buffer, 260, L"%ls-%u", prefix.wide.c_str(), static_cast<unsigned>(timeGetTime() / 1000));
  return ustring(std::wstring(buffer));
}

// Quotes one argument so that the program's command line parser gives back exactly this text.
// Backslashes are counted and written late, because their number depends on what follows: before
// an ordinary character they stay as they are, so C:\a keeps its one, while one backslash before a
// quote becomes three and then the quote.
std::wstring spooler_impl::quoteArgument(const std::wstring& text) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Backslashes at the end stand before the closing quote, so they are doubled; otherwise the last
  // one would escape that quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Uses up the mark that cancel left for a job. It stops one print, and a later print of the same
// job goes through.
bool spooler_impl::takeCanceledAhead(int64_t oid) {
  auto ahead = std::find(canceledAhead.begin(), canceledAhead.end(), oid);
  if (ahead == canceledAhead.end()) return false;
  canceledAhead.erase(ahead);
  return true;
}

// Ends a canceled job at once, moves the document to the printer's directory if it has one, then
// performs the printer's action. The callback takes an error, a job state and a platform job id;
// here state 7 goes with a canceled job, 8 with a failure and 9 with success. Each path must call
// done once, directly or by handing it on.
void spooler_impl::print(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) {
  static const char* const function = "pressbridge::spooler_impl::print";
  // Canceled on its way here (while it was converted).
  if (takeCanceledAhead(job->oid)) {
    PB_LOG(log::info, function, "job %lld was canceled before it was printed", static_cast<long long>(job->oid));
    if (done) done(0, 7, 0);
    return;
  }
  std::wstring document = job->filename.wide;
  if (!printer->directory.wide.empty()) {
    const std::wstring& directory = printer->directory.wide;
    const size_t slash = document.find_last_of(L"/\\");
    const std::wstring fileName = slash == std::wstring::npos ? document : document.substr(slash + 1);
    const size_t dot = fileName.find_last_of(L'.');
    const std::wstring stem = dot == std::wstring::npos ? fileName : fileName.substr(0, dot);
    const std::wstring extension = dot == std::wstring::npos ? L"" : fileName.substr(dot);
    std::wstring target = directory + L"/" + fileName;
    // If "report.pdf" is taken, "report (0).pdf" is tried, then "report (1).pdf" and so on up to
    // "report (99).pdf". The number goes before the last dot, so "a.tar.gz" becomes "a.tar
    // (0).gz".
    for (int n = 0; PathFileExistsW(target.c_str()) && n <= 99; ++n) {
      target = directory + L"/" + stem + L" (" + std::to_wstring(n) + L")" + extension;
      if (n == 99) break;  // the last candidate is taken as it is
    }
    // TRUE makes the copy fail when the target exists, so a file that turned up since the check,
    // or a taken "(99)", is not overwritten. The job then fails and its document stays in the
    // spool folder, as the delete comes after a successful copy.
    if (!CopyFileW(document.c_str(), target.c_str(), TRUE)) {
      const int error = static_cast<int>(GetLastError());
      PB_LOG(log::error, function, "CopyFile() failed: %d", error);
      if (done) done(error, 8, 0);
      return;
    }
    DeleteFileW(document.c_str());
    document = target;
  }
  switch (printer->action) {
    case model::actionOpen:
      open(printer, job, document, std::move(done));
      return;
    case model::actionPrint: {
      WinSpooler* object = nullptr;
      const std::wstring& format = job->format.wide;
      if (sameText(format, L"application/pdf")) object = new PDFSpooler(printer, job);
      else if (sameText(format, L"image/jpeg") || sameText(format, L"image/png"))
        object = new IMGSpooler(nullptr, printer, job);
      // Any other format leaves the pointer null, and the job fails before a print thread is
      // involved.
      if (!object) {
        PB_LOG(log::error, function, "Unsupported format: %s", job->format.utf8());
        if (done) done(-1, 8, 0);
        return;
      }
      WinSpooler::printAsync(object, [object, job, done]() {
        // The job is the run loop's: the orientation found is set here.
        if (object->orientation != 0 && job->orientation != object->orientation) {
          // An orientation of 0 means none was found and leaves the job's own value alone;
          // modified is set only on a real change.
          job->orientation = object->orientation;
          job->modified = true;
        }
        if (done) done(object->error, object->jobState, object->platformJobID);
      });
      return;
    }
    default:
      // Keeping the document is the whole job here: it already lies in the spool folder or the
      // printer's directory.
      if (done) done(0, 9, 0);
      return;
  }
}

namespace {

// Words the failure for the job's stateMessage. Causes without a sentence of their own keep their
// number, so that it can be looked up.
std::string startFailure(const std::string& program, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return "The program " + program + " was not found.";
  if (error == ERROR_ACCESS_DENIED) return "The program " + program + " may not be run.";
  return "The program " + program + " could not be started (error " + std::to_string(error) + ").";
}

}  // namespace

// Starts the printer's own program with the document as its argument or, when actionParam is
// empty, lets the desktop choose a handler for the document. A worker thread then waits a limited
// time for the process, so the run loop is not held up, and the verdict is dispatched back to the
// run loop, where the job is changed and done is called.
void spooler_impl::open(smart_ptr<model::printer> printer, smart_ptr<model::job> job, const std::wstring& document,
                        print_callback done) {
  static const char* const function = "pressbridge::spooler_impl::open";
  const bool own = !printer->actionParam.wide.empty();
  // Kept in a variable because info holds bare pointers into it until ShellExecuteExW returns.
  const std::wstring parameters = own ? quoteArgument(document) : std::wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag hProcess is not filled in, and there would be nothing to wait for.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = own ? printer->actionParam.wide.c_str() : document.c_str();
  info.lpParameters = own ? parameters.c_str() : nullptr;
  info.nShow = SW_SHOWNORMAL;
  const std::string program = own ? printer->actionParam.utf8() : std::string("xdg-open");
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    job->stateMessage = startFailure(program, error);
    PB_LOG(log::error, function, "%s", job->stateMessage.c_str());
    // An error of 0 would read as success to the callback, so it is replaced by -1.
    if (done) done(error != 0 ? static_cast<int>(error) : -1, 8, 0);
    return;
  }
  // A program that stays open has opened the document; one that ends at
  // once must end well. The desktop's handler ends once it has handed the
  // document on, and fails when nothing opens its type.
  const DWORD bound = own ? openProgramMilliseconds : openHandlerMilliseconds;
  HANDLE process = info.hProcess;
  smart_ptr<thread> worker(new thread());
  // The lambda holds the worker, which keeps the thread object alive while it runs. done is copied
  // in, not moved, because the branch for a failed start still needs it.
  const bool started = worker->start([process, bound, own, program, job, done, worker]() mutable {
    // Stays at this value when the wait runs out, which the run loop part treats as a program that
    // is still open.
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process, bound) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
    // Closing the handle does not end the program; it only gives up our hold on it.
    CloseHandle(process);
    // The captures are moved on, which is why the lambda is mutable: the thread's function lets go
    // of its own worker, and the job is released on the run loop.
    runloop::instance()->dispatch([code, own, program, job = std::move(job), done = std::move(done),
                                   worker = std::move(worker)]() {
      if (code == 0 || code == STILL_ACTIVE) {
        if (done) done(0, 9, 0);
        return;
      }
      job->stateMessage = own ? "The program " + program + " ended with exit code " + std::to_string(code) + "."
                              : "No program on this computer opens this type of document.";
      PB_LOG(log::error, "pressbridge::spooler_impl::open", "%s (%s exit code %d)", job->stateMessage.c_str(),
             program.c_str(), static_cast<int>(code));
      if (done) done(-1, 8, 0);
    });
  });
  if (!started) {
    // Started, but nobody can tell how it went: it counts as opened.
    CloseHandle(process);
    PB_LOG(log::error, function, "unable to start the thread that waits for %s", program.c_str());
    if (done) done(0, 9, 0);
  }
}

// Works by how far the job has come. Without a platformID it is stopped in the print queue, in
// conversion or by a mark for its arrival; with one, a worker thread deletes it on the computer's
// printer, so a slow printer does not hold up the run loop.
void spooler_impl::cancel(smart_ptr<model::printer> printer, smart_ptr<model::job> job, result_callback done) {
  if (job->platformID <= 0) {
    // Not yet a print job: stopped while it waits or prints, or, while it
    // is still on its way (converted), stopped when it arrives.
    if (WinSpooler::cancelPrint(job->oid, done)) return;
    // Being converted: its renderer goes, and the job is stopped when its
    // print arrives all the same.
    renderer::cancelConversion(job->oid);
    // Remembered once per job, since takeCanceledAhead erases a single entry and a second one
    // would stop a later print too. Past maxCanceledAhead the oldest marks are dropped, which
    // bounds the list.
    if (job->state == 3 && std::find(canceledAhead.begin(), canceledAhead.end(), job->oid) == canceledAhead.end()) {
      canceledAhead.push_back(job->oid);
      while (canceledAhead.size() > maxCanceledAhead) canceledAhead.pop_front();
    }
    // Tells that the cancel request was taken. The job's own end, with state 7, comes from print
    // when it meets the mark.
    if (done) done(0);
    return;
  }
  // Other actions make no print job on a printer, so there is nothing to delete.
  if (printer->action != model::actionPrint) {
    if (done) done(0);
    return;
  }
  smart_ptr<thread> worker(new thread());
  // Copied out here so that the worker does not read the printer or the job, which belong to the
  // run loop.
  const std::wstring name = printer->name.wide;
  const std::string utf8 = printer->name.utf8();
  const DWORD id = static_cast<DWORD>(job->platformID);
  bool started = worker->start([name, utf8, id, done, worker]() mutable {
    static const char* const function = "pressbridge::spooler_impl::cancel";
    int error = 0;
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.c_str(), &handle, nullptr)) {
      error = static_cast<int>(GetLastError());
      PB_LOG(log::error, function, "Unable to open printer '%s': error %d", utf8.c_str(), error);
    } else {
      // JOB_CONTROL_DELETE is a bare command: level 0 goes with a null job structure and changes
      // no other settings.
      if (!SetJobW(handle, id, 0, nullptr, JOB_CONTROL_DELETE)) {
        error = static_cast<int>(GetLastError());
        PB_LOG(log::error, function, "Unable to delete job for printer '%s': error %d", utf8.c_str(), error);
      }
      ClosePrinter(handle);
    }
    // As in open, the worker and the callback move to the run loop and are released there.
    runloop::instance()->dispatch([done = std::move(done), error, worker = std::move(worker)]() {
      if (done) done(error);
    });
  });
  if (!started) {
    // Read before logging, which could change the last error. The lambda has not run, so done is
    // called here instead.
    const int error = static_cast<int>(GetLastError());
    PB_LOG(log::error, "pressbridge::spooler_impl::cancel", "unable to start cancel thread: %d", error);
    if (done) done(error);
  }
}

}  // namespace pressbridge
