// The service's network front end (reactor.cpp: start-up in order, the
// listeners on the service port, telling IPP, JSON-RPC and TLS connections
// apart) and the desktop programs' JSON-RPC methods and their notifications
// (reactor_methods.cpp).
#pragma once
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <dns_sd.h>
#include <json/value.h>
#include "core/deadline.h"
#include "core/jsonrpc.h"
#include "core/object.h"
#include "core/peer_identity.h"
#include "core/socket.h"
#include "data/device.h"
#include "data/job.h"
#include "data/printer.h"
#include "service/server.h"

namespace pressbridge {

// What became of a password check made off the run loop.
enum class logon_outcome : int {
  allowed,      // the name is listed and the password right
  refused,      // a wrong password (or a name that may not log on)
  unavailable,  // not checked: too many wait, or it could not be made now
  dropped,      // not checked: nobody waits for the answer any more
};

class reactor : public server, public jsonrpc::connection::delegate {
 public:
  static constexpr int servicePort = 6631;
  // Bytes looked at to tell the protocols apart.
  static constexpr size_t peekSize = 64;
  // Milliseconds a new connection has to show its protocol.
  static constexpr int adoptionTimeout = 10000;
  // HTTP connections (the AirPrint ones) open at once, of one peer (its
  // peerIdentity key) and in all, with those not yet adopted. At a cap the
  // peer holding the most gives up the one that has gone longest without a
  // request; only when every one is busy with a request is the newcomer
  // refused.
  static constexpr int maxConnectionsFromOneAddress = 32;
  static constexpr int maxConnections = 256;
  // A refused newcomer that sends HTTP is told when to come back...
  static constexpr int retryAfterSeconds = 5;
  // ...once its first bytes come within this many milliseconds; at most
  // this many wait for theirs, beyond them one is closed at once.
  static constexpr int refusalWait = 2000;
  static constexpr size_t maxRefusedWaiting = 64;
  // Connections the kernel holds for accept: a burst beyond it waits a
  // second for the client's retry, so as many as the kernel allows (it caps
  // this at net.core.somaxconn). The caps above apply once accepted.
  static constexpr int listenBacklog = SOMAXCONN;
  // Milliseconds the listeners rest when the process is out of descriptors.
  static constexpr int acceptPause = 250;
  // Connections taken from a listener in one turn of the run loop; the rest
  // wait in the kernel while the other sources are served.
  static constexpr int maxAcceptsPerTurn = 16;
  // Of those closed at once (gone already, or of a device that waits).
  static constexpr int maxClosedPerTurn = 64;
  // A device whose connections gave way to other devices' this many times
  // within strikeWindow ms, while none of its requests was under way or
  // answered in that time, waits: its new connections are closed unread,
  // for firstWait ms, twice as long at each repeat (a wait that begins
  // within forgetAfter ms of the last one's end) up to longestWait.
  static constexpr int strikesToWait = 2;
  static constexpr int strikeWindow = 5000;
  static constexpr int firstWait = 1000;
  static constexpr int longestWait = 60000;
  static constexpr int forgetAfter = 60000;
  static constexpr size_t maxStruckDevices = 4096;
  // The same line about a connection (its accept, its close, room made) is
  // written this many times in logInterval ms; the repeats are counted and
  // their number written when the interval ends.
  static constexpr int logInterval = 10000;
  static constexpr int linesPerInterval = 3;
  // Free heap goes back to the system once no more than idleAccepts
  // connections came in the idleTrimDelay ms after one closed.
  static constexpr int idleTrimDelay = 2000;
  static constexpr int idleAccepts = 8;

  // What a desktop program may publish, in UTF-8 bytes and entries: room
  // for any real printer, and a whole row far below a notification's size.
  static constexpr size_t maxTextBytes = 1024;
  static constexpr size_t maxPathBytes = 4096;
  static constexpr size_t maxUserNameBytes = 256;
  static constexpr size_t maxListEntries = 256;
  static constexpr size_t maxRowBytes = 64 * 1024;
  static constexpr size_t maxPublishedPerLink = 64;
  // A notification with more rows is sent in parts of about this size.
  static constexpr size_t notificationBytes = 1024 * 1024;

  // Sets `instance`; there is exactly one reactor.
  reactor();
  ~reactor() override;

  // server: the JSON-RPC methods, also called directly on the main thread.
  void authenticate(const std::string& ownerName, result_callback done) override;
  void updatePrinter(smart_ptr<model::printer> printer, result_callback done) override;
  void removePrinter(smart_ptr<model::printer> printer, result_callback done) override;
  void attributes(value_callback done) override;
  void saveAttributes(const Json::Value& attributes, result_callback done) override;
  void observe(bool flag, result_callback done) override;

  // Brings the service up: settings, components, listeners, the DNS-SD
  // check, clean-up of the tables. False ends the run.
  virtual bool initialize();
  // Deletes the files of the spool folder that no job row names: what a
  // killed run or a failed job left behind.
  static void cleanSpoolFolder();
  // applicationWillTerminate of every component.
  virtual void terminate();
  // The service object's part.
  virtual bool checkCredentials(const std::string& user, const std::string& password,
                                smart_ptr<model::printer> printer) = 0;
  // The same check without holding the run loop: `done` runs on it later
  // with the outcome. `wanted`, when given, is asked just before the check
  // is made; false drops it unchecked.
  virtual void checkCredentialsLater(const std::string& user, const std::string& password,
                                     smart_ptr<model::printer> printer, std::function<void(logon_outcome)> done,
                                     std::function<bool()> wanted = {}) {
    if (wanted && !wanted()) return done(logon_outcome::dropped);
    done(checkCredentials(user, password, printer) ? logon_outcome::allowed : logon_outcome::refused);
  }
  // An account of a person on this computer, as Add User lists them: the
  // only names whose password is ever checked.
  virtual bool isPerson(const std::string& user) { return !user.empty(); }
  virtual int intSetting(const std::string& name, int fallback) = 0;
  virtual void setIntSetting(const std::string& name, int value) = 0;
  // Job dispatch to a desktop program or the service's spooler.
  virtual void sendPrint(smart_ptr<jsonrpc::connection> connection, smart_ptr<model::printer> printer,
                         smart_ptr<model::job> job, print_callback done);
  virtual void dispatchJob(smart_ptr<model::printer> printer, smart_ptr<model::job> job, print_callback done);
  // Follows the Windows job of a dispatched job (the service object's part).
  virtual void watchJob(smart_ptr<model::printer> printer, smart_ptr<model::job> job) = 0;

  // jsonrpc::connection::delegate: one request of a desktop program.
  void handleRequest(smart_ptr<jsonrpc::connection>& connection, Json::Value& request,
                     jsonrpc::reply_callback reply) override;

  // Listeners on every local address of the service port, then the DNS-SD
  // connection (ten tries one second apart).
  bool setupSockets();
  static void acceptNotification(smart_ptr<socket> listener, int events, void* context);
  static void socketPeekNotification(smart_ptr<socket> accepted, int events, void* context);
  // Drives the handshake of a client that opened with TLS and offers its
  // first decrypted bytes.
  static void securePeekNotification(smart_ptr<socket> accepted, int events, void* context);
  // A connection that no handler takes within adoptionTimeout of its accept
  // is closed.
  void watchUnadopted(const smart_ptr<socket>& accepted);
  void forgetUnadopted(socket* accepted);
  // A new connection within the caps goes on (true). At a cap one that
  // gives way is closed and it goes on; when none may, it is refused:
  // answered 503 when it turns out to speak HTTP, else closed (false).
  // One that has had to wait lately (hasWaited) takes free room only: at
  // a cap it is closed unread and counts against it again.
  // `view` is the connections as this accept turn sees them: read at its
  // first newcomer, then kept up to date by the turn itself, so that a turn
  // of newcomers at a cap looks at every connection once, not once each.
  struct caps_view;
  bool admit(const smart_ptr<socket>& accepted, bool mayMakeRoom, caps_view& view);
  void readCaps(caps_view& view);
  bool hasWaited(const std::string& key, unsigned long long now) const;
  void refuse(const smart_ptr<socket>& accepted);
  static void refusedNotification(smart_ptr<socket> accepted, int events, void* context);
  void forgetRefused(socket* accepted);
  // The peer's key for the caps; `tables` tell the devices on the links.
  static std::string identityOf(socket& accepted, const peer_tables& tables = peer_tables::system());
  // A device that has given way too often waits; true while it does, and
  // its connection is then closed unread.
  bool mustWait(const std::string& key, unsigned long long now);
  // One of the device's connections gave way to another device's.
  void strike(const std::string& key, unsigned long long now);
  // Writes a line about a connection unless a line of the same shape (the
  // text itself when none is given) has been written linesPerInterval
  // times in this interval; counts it then.
  void logConnection(int level, const char* function, const std::string& text, const std::string& shape = "");
  // A connection closed or was dropped: the heap may be trimmed once the
  // front end is quiet.
  void connectionEnded();
  // Out of descriptors: accepting again would only fail again at once.
  void pauseListening();
  void listenAgainLater();
  // Leaves the run loop and closes.
  void drop(const smart_ptr<socket>& accepted);
  // Digits only so far, fewer than a length prefix may have.
  static bool mayBeNetstring(const std::string& bytes);
  // The start of a TLS handshake record, fewer bytes than tell it.
  static bool mayBeTLSRecord(const std::string& bytes);
  // The first bytes cannot tell the protocol yet: a method's first letters,
  // a length prefix's digits, or (before TLS) a record's first bytes.
  static bool needsMoreBytes(const std::string& bytes, bool secure);

  // The callback a handler's connection calls once when it has closed: logs
  // the close and runs the clean-up of a desktop program's link.
  socket::closed_callback closedCallback(ipc* handler, bool secure);

  // Deletes the desktop-published rows (action not 2) whose owner is exactly
  // this name; an empty name deletes nothing. Always true.
  bool removePrintersOfOwner(const std::string& owner);
  // The clean-up when a desktop program's connection closes: the rows it
  // published itself, whatever its owner name.
  void removePrintersOfConnection(jsonrpc::connection& connection);

  // The result callback of a method: sends {"id": id, "result": [code]}.
  static result_callback bindReply(const Json::Value& id, jsonrpc::reply_callback reply);
  // The same with a value: {"id": id, "result": [code, value]}.
  static value_callback bindValueReply(const Json::Value& id, jsonrpc::reply_callback reply);

  // Notifications to desktop programs. The first form sends to one
  // connection (false when it does not observe or the send failed), the
  // others to every observing connection.
  bool printersWereUpdated(const smart_ptr<jsonrpc::connection>& connection, const printer_list& printers);
  void printersWereUpdated(const printer_list& printers);
  void printersWereUpdated(const smart_ptr<model::printer>& printer);
  bool printersWereRemoved(const smart_ptr<jsonrpc::connection>& connection, const printer_list& printers);
  void printersWereRemoved(const printer_list& printers);
  void printersWereRemoved(const smart_ptr<model::printer>& printer);
  bool devicesWereUpdated(const smart_ptr<jsonrpc::connection>& connection, const device_list& devices);
  void devicesWereUpdated(const device_list& devices);
  void devicesWereUpdated(const smart_ptr<model::device>& device);

  // Records the device that sends a job; always true.
  static bool authorizeDevice(const std::string& hardwareAddress, const std::string& address);

  // The current connection's peer is root or a printer administrator.
  bool peerIsAdministrator() const;
  // The current connection published the desktop printer of this uuid.
  bool publishedHere(const std::string& uuid) const;
  // Logs a refused change and sends the connection the stored row.
  void refuseChange(const smart_ptr<model::printer>& stored, const char* what);

  // True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
  static bool isLoopback(const sockaddr_storage& address);

  static reactor* instance;

  // What the caps see of the adopted HTTP connections, and which first
  // bytes are HTTP: given by the AirPrint side, which the program holds
  // (null without it).
  struct adopted_connection {
    smart_ptr<socket> connection;   // abandon() closes it
    unsigned long long quietSince;  // without a complete request since then
    bool busy;                      // a request is under way: it never gives way
    bool halfSent;                  // its request's headers are arriving
  };
  typedef void (*adopted_lister)(std::vector<adopted_connection>& into);
  typedef bool (*byte_test)(const char* bytes, size_t length);
  static adopted_lister listAdopted;
  static byte_test mayBeRequest;  // a method's first letters, too few to tell
  static byte_test isRequest;     // a method the AirPrint side takes

  DNSServiceRef dnsService;
  std::list<smart_ptr<socket>> listeners;
  int ippPort;
  int filenameGenerationFlags;  // bits 1, 2 and 4
  smart_ptr<jsonrpc::connection> currentConnection;

  // uuids of the desktop printers each connection published: only that
  // connection changes or removes them, and its close removes them.
  std::map<const jsonrpc::connection*, std::set<std::string>> published;
  // Connections not yet adopted: the deadline that closes them, when they
  // came, and the first decrypted bytes of one that opened with TLS.
  struct unidentified {
    deadline::id timeout = 0;
    unsigned long long since = 0;
    std::string secureFirst;
  };
  std::map<socket*, unidentified> unadopted;
  // Refused newcomers waiting for their first bytes or their close.
  struct refusal {
    smart_ptr<socket> held;
    deadline::id timeout = 0;
    bool answered = false;
  };
  std::map<socket*, refusal> refusedPeers;
  bool listeningPaused = false;
  // Devices whose connections gave way to others', by key.
  struct struck {
    unsigned long long windowStart = 0;  // of the strikes counted
    int strikes = 0;
    int repeats = 0;
    unsigned long long last = 0;       // the last strike
    unsigned long long waitEnds = 0;   // 0 before the first wait
    int closedUnread = 0;              // while it waited
  };
  std::map<std::string, struck> struckDevices;
  // Lines about connections in this interval, by their text.
  struct lineCount {
    int written = 0;
    int repeats = 0;
    int level = 0;
    const char* function = "";
  };
  std::map<std::string, lineCount> connectionLines;
  deadline::id linesFlush = 0;
  // Connections accepted since the process started, and at the pending
  // trim's scheduling.
  unsigned long long acceptedInAll = 0;
  unsigned long long acceptedAtTrim = 0;
  deadline::id trimDue = 0;
};

}  // namespace pressbridge
