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
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <windows.h>
#include "airprint/spooler/spooler_win32.h"
#include "core/deadline.h"
#include "core/log.h"
#include "core/runloop.h"
#include "service/reactor.h"

namespace pressbridge {

namespace {
int millisecondsFrom(const char* variable, int fallback);
}  // namespace

int dispatch::answerMilliseconds = millisecondsFrom("PB_PRINT_ANSWER_MS", 30 * 1000);
int dispatch::orphanMilliseconds = millisecondsFrom("PB_PRINT_ORPHAN_MS", 2 * 60 * 1000);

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

// One "print" request to a desktop program, from its send until the
// desktop's outcome is known (by its reply, or by its report after its link
// closed) or its link closed and the desktop did not come back in time.
// The phone's answer does not wait that long: it goes at the outcome or at
// the answer bound, whichever comes first.
struct printRequest {
  print_callback done;  // the dispatch's completion: the first call answers the phone
  std::unique_ptr<jobAccess> access;
  int64_t oid = 0;
  std::string uuid;
  long long uid = -1;
  bool answered = false;  // the phone has its answer
  bool finished = false;  // the outcome is known
  bool orphaned = false;  // its link closed unanswered
  const void* link = nullptr;  // the link it went out on; compared only
  deadline::id answerDue = 0, orphanDue = 0;

  void finish(int error, int state, int platformJobID);
  void answerProcessing();
  void linkClosed();
  void stillUnderWay();
};

// Requests out and without an outcome, by the job's oid (run-loop thread).
std::map<int64_t, std::shared_ptr<printRequest>> heldJobs;
// Why a desktop could not perform a job, until the phone's answer takes it.
std::map<int64_t, std::string> failureReasons;

void printRequest::finish(int error, int state, int platformJobID) {
  if (finished) return;
  finished = true;
  deadline::cancel(answerDue);
  deadline::cancel(orphanDue);
  answerDue = orphanDue = 0;
  auto self = heldJobs.find(oid);
  std::shared_ptr<printRequest> keep;
  if (self != heldJobs.end()) {
    keep = self->second;
    heldJobs.erase(self);
  }
  if (access) access->end();
  answered = true;
  print_callback callback = std::move(done);
  if (callback) callback(error, state, platformJobID);
}

// The desktop has it and has not said how it went: the phone hears that
// the job is under way, and the row follows the desktop's later outcome.
void printRequest::answerProcessing() {
  answerDue = 0;
  if (finished || answered) return;
  answered = true;
  PB_LOG(log::warning, "pressbridge::reactor::sendPrint",
         "no outcome from the desktop program within %d ms: job %lld is answered as processing",
         dispatch::answerMilliseconds, static_cast<long long>(oid));
  if (done) done(0, 5, 0);
}

// The desktop drops what it had not started and reports, once linked
// again, what it had; one that never comes back ends the job aborted.
void printRequest::linkClosed() {
  if (finished) return;
  orphaned = true;
  stillUnderWay();
}

void printRequest::stillUnderWay() {
  deadline::cancel(orphanDue);
  const int64_t job = oid;
  orphanDue = deadline::schedule(dispatch::orphanMilliseconds, [job] {
    auto found = heldJobs.find(job);
    if (found == heldJobs.end()) return;
    std::shared_ptr<printRequest> request = found->second;
    request->orphanDue = 0;
    PB_LOG(log::error, "pressbridge::reactor::sendPrint",
           "the desktop program of job %lld did not come back within %d ms: the job is aborted",
           static_cast<long long>(job), dispatch::orphanMilliseconds);
    request->finish(10, 8, 0);
  });
  if (orphanDue == 0) finish(10, 8, 0);
}

// A test may shorten the bounds; anything else keeps the defaults.
int millisecondsFrom(const char* variable, int fallback) {
  const char* given = std::getenv(variable);
  const long value = given ? std::strtol(given, nullptr, 10) : 0;
  return value > 0 && value <= 24L * 3600 * 1000 ? static_cast<int>(value) : fallback;
}

// What a desktop says of a failure: one line of bounded length.
std::string reasonFrom(const Json::Value& value) {
  if (!value.isString()) return std::string();
  std::string text = value.asString();
  if (text.size() > dispatch::maxReasonBytes) {
    size_t cut = dispatch::maxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    text.resize(cut);
  }
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return text;
}

// The outcome in a reply's "result" or a report's params from `first` on:
// error, job state, Windows job id and an optional reason. False when it is
// not one.
bool outcomeOf(const Json::Value& values, unsigned first, int& error, int& state, int& platformJobID,
               std::string& reason) {
  if (!values.isArray() || values.size() < first + 3 || values.size() > first + 4) return false;
  for (unsigned i = first; i < first + 3; ++i)
    if (!values[i].isInt()) return false;
  error = values[first].asInt();
  state = values[first + 1].asInt();
  platformJobID = values[first + 2].asInt();
  reason = values.size() == first + 4 ? reasonFrom(values[first + 3]) : std::string();
  return true;
}

void noteReason(int64_t oid, int error, const std::string& reason) {
  if (error == 0 || reason.empty()) return;
  PB_LOG(log::error, "pressbridge::reactor::sendPrint", "job %lld failed on the desktop: %s",
         static_cast<long long>(oid), reason.c_str());
  failureReasons[oid] = reason;
  while (failureReasons.size() > 64) failureReasons.erase(failureReasons.begin());
}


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

std::string dispatch::takeFailureReason(int64_t oid) {
  auto found = failureReasons.find(oid);
  if (found == failureReasons.end()) return std::string();
  std::string reason = std::move(found->second);
  failureReasons.erase(found);
  return reason;
}

int dispatch::printEnded(jsonrpc::connection& link, const Json::Value& params) {
  if (!params.isArray() || params.size() < 1 || !params[0u].isString()) return invalidReport;
  int error = 0, state = 0, platformJobID = 0;
  std::string reason;
  if (!outcomeOf(params, 1, error, state, platformJobID, reason)) return invalidReport;
  const std::string uuid = params[0u].asString();
  // Only from its own account, on another link than the one that asked
  // (whose close may not have been read yet here).
  for (auto& entry : heldJobs) {
    std::shared_ptr<printRequest> request = entry.second;
    if (request->uuid != uuid || (!request->orphaned && request->link == &link) || request->uid != link.peerUid)
      continue;
    if (error == 0 && state == 5 && platformJobID == 0) {
      request->stillUnderWay();
      return 0;
    }
    PB_LOG(log::info, "pressbridge::reactor::printEnded", "job %lld reported by the desktop: %d, %d, %d",
           static_cast<long long>(request->oid), error, state, platformJobID);
    if (!request->answered) noteReason(request->oid, error, reason);
    request->finish(error, state, platformJobID);
    return 0;
  }
  PB_LOG(log::warning, "pressbridge::reactor::printEnded", "report of job %s from account %lld matches no request",
         uuid.c_str(), link.peerUid);
  return unknownJob;
}

void reactor::sendPrint(smart_ptr<jsonrpc::connection> connection, smart_ptr<model::printer> printer,
                        smart_ptr<model::job> job, print_callback done) {
  auto request = std::make_shared<printRequest>();
  request->done = std::move(done);
  request->oid = job->oid;
  request->uuid = job->uuid;
  request->uid = connection->peerUid;
  request->link = connection.get();
  request->access = std::make_unique<jobAccess>(job->filename.wide, connection->peerUid);
  // Held before the send: a send that fails the link reports the close at once.
  heldJobs[job->oid] = request;
  const int64_t oid = job->oid;
  request->answerDue = deadline::schedule(dispatch::answerMilliseconds, [oid] {
    auto found = heldJobs.find(oid);
    if (found != heldJobs.end()) found->second->answerProcessing();
  });

  Json::Value message(Json::objectValue);
  message["jsonrpc"] = "2.0";
  message["method"] = "print";
  message["params"].append(printer->asJSON());
  message["params"].append(job->asJSON());
  // The link calls this from its reply or from its close; the request holds
  // no reference to the link.
  jsonrpc::connection* link = connection.get();
  connection->sendRequest(message, [request, link](Json::Value& reply) {
    if (request->finished) return;
    const Json::Value& error = reply["error"];
    if (link->sock == INVALID_SOCKET) {
      request->linkClosed();
      return;
    }
    int code = 0, state = 0, platformJobID = 0;
    std::string reason;
    if (error.isNull()) {
      if (outcomeOf(reply["result"], 0, code, state, platformJobID, reason)) {
        if (!request->answered) noteReason(request->oid, code, reason);
        request->finish(code, state, platformJobID);
        return;
      }
    } else if (error.isObject() && error["code"].isInt()) {
      request->finish(error["code"].asInt(), 8, 0);
      return;
    }
    PB_LOG(log::error, "pressbridge::reactor::sendPrint", "print reply not understood");
    request->finish(-1, 8, 0);
  });
}

void reactor::dispatchJob(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done) {
  static const char* const function = "pressbridge::reactor::dispatchJob";
  // The first call answers the phone. A desktop that was too slow for that
  // answer reports its outcome later, and then only the row follows it.
  auto answered = std::make_shared<bool>(false);
  print_callback completion = [this, printer, job, done, answered](int error, int state, int platformJobID) {
    // A failure is never stored as done or under way.
    if (error != 0 && state != 7) state = 8;
    if (error == 0 && state == 8) error = -1;
    smart_ptr<model::job> row = *answered ? model::job::findByOID(job->oid) : job;
    if (row) {
      if (state != row->state) {
        row->state = state;
        row->modified = true;
      }
      if (error == 0 && platformJobID != 0) {
        if (platformJobID != row->platformID) {
          row->platformID = platformJobID;
          row->modified = true;
        }
        watchJob(printer, row);
      }
      row->save();
    }
    if (*answered) return;
    *answered = true;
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
