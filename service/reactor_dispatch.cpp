// Job dispatch: who performs a job (the desktop program that published its
// printer, a desktop program in print mode, or the service's spooler), the
// "print" request to a desktop program and what its reply means, and the
// completion that stores the outcome and starts the job's watch.
#include "service/reactor_dispatch.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <windows.h>
#include "airprint/spooler/spooler_win32.h"
#include "core/log.h"
#include "core/runloop.h"
#include "core/win32/win32runloop.h"
#include "service/reactor.h"

namespace pressbridge {

int dispatch::printTimeoutMilliseconds = 5 * 60 * 1000;

namespace {

// A named-user entry for the desktop's account on a file or folder, the
// mask recomputed so that the owner-only mode does not void it; or its
// removal. False when the ACL could not be changed.
// Through a descriptor of the object itself, never a link to another:
// only a folder, or a plain file with no second name, of this account.
bool setUserEntry(const std::string& path, uid_t uid, acl_perm_t permission, bool add) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) PB_LOG(log::error, "pressbridge::reactor::sendPrint", "'%s' is a link: left as it is", path.c_str());
    return false;
  }
  struct stat st;
  const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                    (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
  acl_t acl = ours ? acl_get_fd(fd) : nullptr;
  if (!acl) {
    if (!ours) PB_LOG(log::error, "pressbridge::reactor::sendPrint", "'%s' is not ours to open: left as it is", path.c_str());
    ::close(fd);
    return false;
  }
  acl_entry_t entry;
  bool found = false;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    const bool same = qualifier && *qualifier == uid;
    acl_free(qualifier);
    if (same) {
      found = true;
      break;
    }
  }
  bool ok = true;
  if (add) {
    if (!found) ok = acl_create_entry(&acl, &entry) == 0 && acl_set_tag_type(entry, ACL_USER) == 0 &&
                     acl_set_qualifier(entry, &uid) == 0;
    acl_permset_t permissions;
    ok = ok && acl_get_permset(entry, &permissions) == 0 && acl_clear_perms(permissions) == 0 &&
         acl_add_perm(permissions, permission) == 0 && acl_set_permset(entry, permissions) == 0;
  } else if (found) {
    ok = acl_delete_entry(acl, entry) == 0;
  }
  ok = ok && acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0 && acl_set_fd(fd, acl) == 0;
  acl_free(acl);
  ::close(fd);
  return ok;
}

// Requests pending per folder and account (run-loop thread only): the
// folder's entry stays while any of them lasts.
std::map<std::pair<std::string, long long>, int> folderGrants;

// The job's file opened to one desktop account while its request lasts.
struct jobAccess {
  jobAccess(const std::wstring& file, long long uid) : file(toUTF8(file.c_str())), uid(uid) {
    const size_t slash = this->file.find_last_of('/');
    folder = slash == std::string::npos ? "." : this->file.substr(0, slash);
    if (uid < 0) return;
    int& pending = folderGrants[{folder, uid}];
    ++pending;
    granted = setUserEntry(folder, uid_t(uid), ACL_EXECUTE, true) && setUserEntry(this->file, uid_t(uid), ACL_READ, true);
    if (!granted)
      PB_LOG(log::error, "pressbridge::reactor::sendPrint", "unable to open the job's file to uid %lld", uid);
  }
  // The entries go and so does the file: the desktop has its own copy.
  void end() {
    if (uid >= 0) {
      auto pending = folderGrants.find({folder, uid});
      if (pending != folderGrants.end() && --pending->second <= 0) {
        folderGrants.erase(pending);
        setUserEntry(folder, uid_t(uid), ACL_EXECUTE, false);
      }
      setUserEntry(file, uid_t(uid), ACL_READ, false);
    }
    if (!file.empty()) DeleteFileW(fromUTF8(file).c_str());
  }
  std::string file, folder;
  long long uid;
  bool granted = false;
};

// Jobs (oids) whose "print" request is out and unanswered (run-loop thread).
std::set<int64_t> heldJobs;

// One "print" request: answered once, by the reply, the close or the time-out.
struct printRequest {
  print_callback done;
  std::unique_ptr<jobAccess> access;
  HANDLE timer = nullptr;
  bool finished = false;
  int64_t oid = 0;

  void finish(int error, int state, int platformJobID) {
    if (finished) return;
    finished = true;
    heldJobs.erase(oid);
    if (timer) {
      static_cast<win32runloop*>(runloop::instance())->unregisterHandle(timer);
      CloseHandle(timer);
      timer = nullptr;
    }
    if (access) access->end();
    print_callback callback = std::move(done);
    if (callback) callback(error, state, platformJobID);
  }
};

void timedOut(HANDLE, void* context) {
  auto* request = static_cast<std::shared_ptr<printRequest>*>(context);
  std::shared_ptr<printRequest> keep = *request;  // finish frees the context
  delete request;
  PB_LOG(log::error, "pressbridge::reactor::sendPrint", "print request timed out");
  keep->finish(-1, 8, 0);
}

bool isInteger(const Json::Value& v) { return v.isInt(); }

// A job canceled before it was handed on (while it was converted or waited
// for the converter): it goes nowhere.
bool canceledAhead(model::job& job) {
  std::deque<int64_t>& ahead = spooler_impl::instance().canceledAhead;
  auto found = std::find(ahead.begin(), ahead.end(), job.oid);
  if (found == ahead.end()) return false;
  ahead.erase(found);
  return true;
}

}  // namespace

bool dispatch::heldByDesktop(int64_t oid) { return heldJobs.count(oid) != 0; }

void reactor::sendPrint(smart_ptr<jsonrpc::connection> connection, smart_ptr<model::printer> printer,
                        smart_ptr<model::job> job, print_callback done) {
  static const char* const function = "pressbridge::reactor::sendPrint";
  auto request = std::make_shared<printRequest>();
  request->done = std::move(done);
  request->oid = job->oid;
  request->access = std::make_unique<jobAccess>(job->filename.wide, connection->peerUid);

  // The time-out runs on the run loop's waitable timer.
  request->timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(dispatch::printTimeoutMilliseconds) * 10000;
  auto* context = new std::shared_ptr<printRequest>(request);
  if (!request->timer || !SetWaitableTimer(request->timer, &due, 0, nullptr, nullptr, FALSE) ||
      !static_cast<win32runloop*>(runloop::instance())->registerHandle(request->timer, timedOut, context)) {
    PB_LOG(log::error, function, "unable to time the print request: %d", static_cast<int>(GetLastError()));
    delete context;
    if (request->timer) CloseHandle(request->timer);
    request->timer = nullptr;
    request->finish(-1, 8, 0);
    return;
  }

  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = "print";
  message["params"].append(printer->asJSON());
  message["params"].append(job->asJSON());
  // A failed send leaves the request pending: the close fails it with 10.
  heldJobs.insert(job->oid);
  connection->sendRequest(message, [request, context](Json::Value& reply) {
    if (request->finished) return;  // after the time-out
    if (request->timer) {
      static_cast<win32runloop*>(runloop::instance())->unregisterHandle(request->timer);
      delete context;
    }
    const Json::Value& error = reply["error"];
    if (error.isNull()) {
      const Json::Value& result = reply["result"];
      if (result.isArray() && result.size() == 3 && isInteger(result[0u]) && isInteger(result[1u]) &&
          isInteger(result[2u])) {
        request->finish(result[0u].asInt(), result[1u].asInt(), result[2u].asInt());
        return;
      }
    } else if (error.isObject() && isInteger(error["code"])) {
      request->finish(error["code"].asInt(), 8, 0);
      return;
    }
    PB_LOG(log::error, "pressbridge::reactor::sendPrint", "print reply not understood");
    request->finish(-1, 8, 0);
  });
}

void reactor::dispatchJob(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) {
  static const char* const function = "pressbridge::reactor::dispatchJob";
  print_callback completion = [this, printer, job, done](int error, int state, int platformJobID) {
    if (state != job->state) {
      job->state = state;
      job->modified = true;
    }
    if (platformJobID != 0) {
      if (platformJobID != job->platformID) {
        job->platformID = platformJobID;
        job->modified = true;
      }
      watchJob(printer, job);
    }
    job->save();
    if (done) done(error, state, platformJobID);
  };

  if (canceledAhead(*job)) {
    PB_LOG(log::info, function, "job %lld was canceled before it was handed on", static_cast<long long>(job->oid));
    DeleteFileW(job->filename.wide.c_str());
    completion(0, 7, 0);
    return;
  }

  if (printer->action != model::actionPrint) {
    // A desktop's printer goes to the link that published it, or nowhere:
    // the owner name is whatever a link called itself.
    for (const auto& c : jsonrpc::connections) {
      if (!c) continue;
      auto entry = published.find(c.get());
      if (entry != published.end() && entry->second.count(printer->uuid) != 0) {
        sendPrint(c, printer, job, completion);
        return;
      }
    }
    PB_LOG(log::error, function, "no desktop program for printer '%s' (action %d)", printer->name.utf8(),
           static_cast<int>(printer->action));
    completion(-1, 8, 0);
    return;
  }
  if (!printer->owner.wide.empty()) {
    for (const auto& c : jsonrpc::connections)
      if (c && fromUTF8(c->ownerName) == printer->owner.wide) {
        sendPrint(c, printer, job, completion);
        return;
      }
  }
  for (const auto& c : jsonrpc::connections)
    if (c && c->printMode == 1) {
      sendPrint(c, printer, job, completion);
      return;
    }
  spooler_impl::instance().print(printer, job, completion);
}

}  // namespace pressbridge
