// Printer change notifications over CUPS.
//
// The handle is a manual-reset event. A thread of ours keeps one connection
// to the CUPS server with a pull ("ippget") subscription for the events
// wanted, and waits. cupsd answers Get-Notifications at once even when asked
// to wait (notify-wait), so the wait is on cupsd's push of the same events
// over the system bus (a second, "dbus://" subscription): each signal, the
// connection closing and the lease renewal end a wait. After each wait the
// thread reads the subscription's events and compares the queues' state with
// what it saw last, so that a queue added, removed, stopped or started or
// whose state reasons change signals the event even where CUPS sends no event
// for it. The bell is only a hint: cupsd's bus notifier sends the events of
// one subscription alone (the first whose notifier took its lock file) and
// drops every other subscriber's, so with the bus the thread still looks
// every two seconds. Without the bus it looks twice a second. A subscription
// that CUPS forgot (its lease ended) is made again; a server that went away
// leaves the handle signalled and failing.
// The thread never keeps the object alive: the object's destructor stops it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include "kernel32/handle.h"
#include "winspool/cups_printer.h"

using namespace pb::spool;

namespace {

// Without the bus.
constexpr auto pollInterval = std::chrono::milliseconds(500);
// With it: the longest a change that rang no bell waits.
constexpr auto busLookInterval = std::chrono::seconds(2);
constexpr char doorbellMatch[] = "type='signal',path='/org/cups/cupsd/Notifier',interface='org.cups.cupsd.Notifier'";
constexpr int leaseSeconds = 300;
constexpr auto renewInterval = std::chrono::seconds(60);

constexpr DWORD printerBits = PRINTER_CHANGE_PRINTER;
constexpr DWORD jobBits = PRINTER_CHANGE_JOB;

struct QueueState {
  int state = 0;
  unsigned type = 0;
  bool accepting = true;
  std::vector<std::string> reasons;
  std::string uri, makeAndModel;
  bool operator==(const QueueState&) const = default;
};
using Snapshot = std::map<std::string, QueueState>;

class ChangeNotification : public pb::kernel::Event {
 public:
  ChangeNotification(DWORD filter, std::string printer)
      : pb::kernel::Event(true, false),
        filter(filter),
        printer(std::move(printer)),
        stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ChangeNotification() override {
    if (thread.joinable()) {
      stopping = true;
      uint64_t one = 1;
      (void)!::write(stopFd, &one, sizeof one);
      // Ends a request that a server holds for notify-wait.
      if (http && httpGetFd(http) >= 0) ::shutdown(httpGetFd(http), SHUT_RDWR);
      thread.join();
    }
    closeDoorbell();
    if (http) {
      // A server that went away is not asked again: its leases run out.
      if (!gone) {
        cancel(subscription);
        cancel(doorbellSubscription);
      }
      httpClose(http);
    }
    if (stopFd >= 0) ::close(stopFd);
  }

  bool valid() const { return stopFd >= 0 && pb::kernel::Event::valid(); }

  // Connects, subscribes and takes the first picture of the queues.
  // Runs on the caller's thread, so the server, port and user are the ones
  // libcups uses there.
  bool start() {
    if (printer.empty()) {
      char uri[HTTP_MAX_URI];
      httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/");
      target = uri;
    } else {
      target = queueUri(printer);
    }
    user = cupsUser();
    http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
    if (!http) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return false;
    }
    if (!subscribe(subscription, false) || !snapshot(last)) return false;
    openDoorbell();
    lastRenew = std::chrono::steady_clock::now();
    thread = std::thread([this] { run(); });
    return true;
  }

  // FindNextPrinterChangeNotification: the changes seen since the last call.
  bool take(DWORD* changes) {
    std::lock_guard<std::mutex> guard(lock);
    if (gone) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return false;
    }
    if (changes) *changes = pending;
    pending = 0;
    reset();
    return true;
  }

 private:
  ipp_t* newRequest(ipp_op_t op) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, target.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
    return request;
  }

  // The pull subscription, or with push the bus one (for the doorbell).
  bool subscribe(int& id, bool push) {
    std::vector<const char*> events;
    if (filter & printerBits)
      events.insert(events.end(), {"printer-added", "printer-deleted", "printer-modified", "printer-config-changed",
                                   "printer-state-changed", "printer-stopped", "printer-restarted",
                                   "printer-shutdown"});
    if (filter & jobBits) events.insert(events.end(), {"job-created", "job-completed", "job-state-changed"});
    id = 0;
    if (events.empty()) return true;
    ipp_t* request = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    if (push) ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr, "dbus://");
    else ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", static_cast<int>(events.size()),
                  nullptr, events.data());
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", leaseSeconds);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return false;
    }
    ipp_attribute_t* found = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
    ipp_status_t status = ippGetStatusCode(response);
    if (found) id = ippGetInteger(found, 0);
    ippDelete(response);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE || id <= 0)
      return failWithStatus(status > IPP_STATUS_OK_EVENTS_COMPLETE ? status : IPP_STATUS_ERROR_INTERNAL);
    return true;
  }

  void cancel(int id) {
    if (id <= 0) return;
    ipp_t* request = newRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippDelete(cupsDoRequest(http, request, "/"));
  }

  static int rang(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<ChangeNotification*>(self)->rung = true;
    return 0;
  }

  // The bus subscription and our match on its signals. Without either the
  // thread looks at the server on a timer instead.
  void openDoorbell() {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      return;
    }
    if (sd_bus_add_match(bus, nullptr, doorbellMatch, rang, this) < 0 || !subscribe(doorbellSubscription, true))
      closeDoorbell();
  }

  void closeDoorbell() {
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }

  bool snapshot(Snapshot& out) {
    static const char* const wanted[] = {"printer-name",           "printer-state", "printer-state-reasons",
                                         "printer-type",           "device-uri",    "printer-make-and-model",
                                         "printer-is-accepting-jobs"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 7, nullptr, wanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) {
      SetLastError(RPC_S_SERVER_UNAVAILABLE);
      return false;
    }
    ipp_status_t status = ippGetStatusCode(response);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
      ippDelete(response);
      return failWithStatus(status);
    }
    out.clear();
    for (const AttributeGroup& group : printerGroups(response)) {
      std::string name;
      QueueState q;
      for (ipp_attribute_t* a : group) {
        const char* n = ippGetName(a);
        if (!std::strcmp(n, "printer-name")) name = ippGetString(a, 0, nullptr) ?: "";
        else if (!std::strcmp(n, "printer-state")) q.state = ippGetInteger(a, 0);
        else if (!std::strcmp(n, "printer-type")) q.type = static_cast<unsigned>(ippGetInteger(a, 0));
        else if (!std::strcmp(n, "printer-is-accepting-jobs")) q.accepting = ippGetBoolean(a, 0);
        else if (!std::strcmp(n, "device-uri")) q.uri = ippGetString(a, 0, nullptr) ?: "";
        else if (!std::strcmp(n, "printer-make-and-model")) q.makeAndModel = ippGetString(a, 0, nullptr) ?: "";
        else if (!std::strcmp(n, "printer-state-reasons")) q.reasons = stringValues(a);
      }
      if (!name.empty() && (printer.empty() || name == printer)) out[name] = q;
    }
    ippDelete(response);
    return true;
  }

  static DWORD compare(const Snapshot& before, const Snapshot& after) {
    DWORD changes = 0;
    for (const auto& [name, state] : before) {
      auto it = after.find(name);
      if (it == after.end()) changes |= PRINTER_CHANGE_DELETE_PRINTER;
      else if (!(it->second == state)) changes |= PRINTER_CHANGE_SET_PRINTER;
    }
    for (const auto& entry : after)
      if (!before.count(entry.first)) changes |= PRINTER_CHANGE_ADD_PRINTER;
    return changes;
  }

  static DWORD eventBits(const char* event) {
    if (!event) return 0;
    if (!std::strcmp(event, "printer-added")) return PRINTER_CHANGE_ADD_PRINTER;
    if (!std::strcmp(event, "printer-deleted")) return PRINTER_CHANGE_DELETE_PRINTER;
    if (!std::strncmp(event, "printer-", 8)) return PRINTER_CHANGE_SET_PRINTER;
    if (!std::strcmp(event, "job-created")) return PRINTER_CHANGE_ADD_JOB;
    if (!std::strncmp(event, "job-", 4)) return PRINTER_CHANGE_SET_JOB;
    return 0;
  }

  // False when the server is gone (or forgot our subscription).
  bool fetchEvents(DWORD& changes) {
    if (subscription <= 0) return true;
    ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscription);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", nextSequence);
    ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 1);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return false;
    ipp_status_t status = ippGetStatusCode(response);
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
      // The lease ended: what happened since is unknown.
      ippDelete(response);
      nextSequence = 1;
      changes |= PRINTER_CHANGE_SET_PRINTER | PRINTER_CHANGE_SET_JOB;
      return subscribe(subscription, false);
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
      ippDelete(response);
      return false;
    }
    const char* event = nullptr;
    int sequence = 0;
    auto finishEvent = [&] {
      if (sequence >= nextSequence) {
        changes |= eventBits(event);
        nextSequence = sequence + 1;
      }
      event = nullptr;
      sequence = 0;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
      if (ippGetGroupTag(a) != IPP_TAG_EVENT_NOTIFICATION || !ippGetName(a)) {
        if (sequence) finishEvent();
        continue;
      }
      if (!std::strcmp(ippGetName(a), "notify-subscribed-event")) event = ippGetString(a, 0, nullptr);
      else if (!std::strcmp(ippGetName(a), "notify-sequence-number")) sequence = ippGetInteger(a, 0);
    }
    if (sequence) finishEvent();
    ippDelete(response);
    return true;
  }

  // Renews both subscriptions; one that CUPS forgot is made again.
  bool renew() {
    return renew(subscription, false) && (!bus || renew(doorbellSubscription, true));
  }

  bool renew(int& id, bool push) {
    if (id <= 0) return true;
    ipp_t* request = newRequest(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", leaseSeconds);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return false;
    const ipp_status_t status = ippGetStatusCode(response);
    ippDelete(response);
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
      if (!push) nextSequence = 1;
      return subscribe(id, push);
    }
    return status <= IPP_STATUS_OK_EVENTS_COMPLETE;
  }

  // A server that restarted closed our connection, even when it came back
  // before the next poll.
  bool connectionClosed() {
    int fd = httpGetFd(http);
    if (fd < 0) return true;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Until the doorbell rings, the connection has something to say, the
  // renewal is due (or, without the bus, the next look). False when stopped.
  bool wait() {
    using namespace std::chrono;
    auto due = bus ? std::min<steady_clock::time_point>(lastRenew + renewInterval, steady_clock::now() + busLookInterval)
                   : steady_clock::now() + pollInterval;
    for (;;) {
      if (bus) {
        rung = false;
        int processed;
        while ((processed = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (processed < 0) {
          // The bus went away: look on a timer from now on.
          closeDoorbell();
          return true;
        }
        if (rung) return true;
      }
      const auto left = duration_cast<milliseconds>(due - steady_clock::now()).count();
      if (left <= 0) return true;
      pollfd fds[3] = {{stopFd, POLLIN, 0}, {httpGetFd(http), POLLIN, 0}, {-1, 0, 0}};
      nfds_t n = 2;
      if (bus) {
        fds[2] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        n = 3;
      }
      if (::poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) return true;
      if (fds[0].revents) return false;
      if (fds[1].revents) return true;
    }
  }

  void run() {
    for (;;) {
      if (!wait()) return;
      DWORD changes = 0;
      Snapshot now;
      bool alive = !connectionClosed() && fetchEvents(changes) && snapshot(now);
      if (alive && std::chrono::steady_clock::now() - lastRenew >= renewInterval) {
        alive = renew();
        lastRenew = std::chrono::steady_clock::now();
      }
      if (alive) {
        changes |= compare(last, now);
        last.swap(now);
      }
      if (stopping) return;
      std::lock_guard<std::mutex> guard(lock);
      if (!alive) {
        // Stays signalled: the owner sees the failure on its next call.
        gone = true;
        set();
        return;
      }
      changes &= filter;
      if (changes) {
        pending |= changes;
        set();
      }
    }
  }

  const DWORD filter;
  const std::string printer;  // empty: every queue of the server
  std::string target, user;
  http_t* http = nullptr;
  int subscription = 0;  // pull
  int nextSequence = 1;
  sd_bus* bus = nullptr;  // the doorbell, or null
  int doorbellSubscription = 0;
  bool rung = false;
  const int stopFd;
  Snapshot last;
  std::chrono::steady_clock::time_point lastRenew;
  std::thread thread;

  std::atomic<bool> stopping{false};
  std::mutex lock;
  bool gone = false;
  DWORD pending = 0;
};

}  // namespace

HANDLE FindFirstPrinterChangeNotification(HANDLE hPrinter, DWORD fdwFilter, DWORD fdwOptions,
                                          LPVOID pPrinterNotifyOptions) {
  if (!isPrinterHandle(hPrinter)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  std::string name;
  if (auto p = printerOfHandle(hPrinter)) name = p->name;
  auto notification = std::make_shared<ChangeNotification>(fdwFilter, name);
  if (!notification->valid()) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  if (!notification->start()) return INVALID_HANDLE_VALUE;
  HANDLE h = pb::kernel::insert(notification);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL FindNextPrinterChangeNotification(HANDLE hChange, PDWORD pdwChange, LPVOID pvReserved,
                                       LPVOID* ppPrinterNotifyInfo) {
  if (ppPrinterNotifyInfo) *ppPrinterNotifyInfo = nullptr;
  auto notification = pb::kernel::lookupAs<ChangeNotification>(hChange);
  if (!notification) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return notification->take(pdwChange) ? TRUE : FALSE;
}

BOOL FindClosePrinterChangeNotification(HANDLE hChange) {
  if (!pb::kernel::lookupAs<ChangeNotification>(hChange) || !pb::kernel::erase(hChange)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
