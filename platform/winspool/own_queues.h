// Queues that lead back to this computer's own print service: sharing one
// would announce it again, and a client on this computer could then make a
// queue of that one, and so on.
#pragma once
#include <string>

namespace pb::spool {

// The print service's port on this computer.
constexpr int ownServicePort = 6631;

// True when the device URI is the print service on this computer (its port
// on a loopback or local address or a name of this computer), one of the
// printers this process announces ("/printer/" + its uuid), or the DNS-SD
// name of one of them.
bool leadsBackHere(const std::string& deviceURI);

// What CUPS tells of a queue about where it prints and who made it.
struct queueOrigin {
  std::string deviceURI;
  std::string uuid;          // its printer-uuid ("urn:uuid:...")
  bool browsedMark = false;  // cups-browsed's mark of its own queues
};

enum class leftOutReason { none, printsHere, madeByBrowser };

// Why a queue is not shared: cups-browsed made it (its implicit-class
// queues, or one it marked), or it leads back here (by its device URI, or
// its uuid is one this process announces). None for any other queue.
leftOutReason whyLeftOut(const queueOrigin& queue);

}  // namespace pb::spool
