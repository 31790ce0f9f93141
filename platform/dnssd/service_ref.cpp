// DNS-SD connections and registrations over the Avahi daemon.
//
// Registrations share one Avahi client, which waits for a daemon that went
// away to come back. Each is an entry group that this file keeps with
// everything needed to publish it again: under a new name after a
// collision, after a host name change of the daemon, and when a restarted
// daemon answers again.
#include <dns_sd.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <strings.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dnssd/avahi_library.h"
#include "dnssd/own_services.h"

using pbdnssd::AvahiLibrary;
using pbdnssd::avahiLibrary;

struct _DNSServiceRef_t {
  enum class Kind { connection, registration };
  explicit _DNSServiceRef_t(Kind k) : kind(k) {}
  Kind kind;

  // connection: the client that proved the daemon answers.
  AvahiClient* client = nullptr;

  // registration
  AvahiEntryGroup* group = nullptr;
  std::string name;  // as published now (renamed after collisions)
  std::string type;
  std::vector<std::string> subtypes;  // "_universal._sub._ipp._tcp"
  std::string domain;                 // empty: the daemon's default
  std::string host;                   // empty: this computer
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  uint16_t port = 0;  // host byte order
  std::vector<std::string> txt;
  DNSServiceRegisterReply callback = nullptr;  // kept, see dns_sd.h
  void* context = nullptr;
  // A clash with this process's own withdrawn announcement: the same name
  // is tried again by this timer.
  AvahiTimeout* retry = nullptr;
  int retries = 0;
};

namespace {

// Guarded by the poll lock.
AvahiClient* sharedClient = nullptr;
bool sharedClientFailed = false;
// Never destroyed: registrations may be released by static destructors.
std::set<DNSServiceRef>& registrations = *new std::set<DNSServiceRef>;
// Names this process withdrew, and when (poll lock held).
std::map<std::string, std::chrono::steady_clock::time_point>& withdrawn =
    *new std::map<std::string, std::chrono::steady_clock::time_point>;

// How long the records of a withdrawn name may still come back, from other
// responders' caches or looped back to the daemon itself; and how often
// the same name is tried again meanwhile before it is given up.
constexpr auto echoTime = std::chrono::seconds(10);
constexpr int sameNameTries = 5;

class PollLock {
 public:
  explicit PollLock(AvahiLibrary* l) : l_(l) { l_->threadedPollLock(l_->poll); }
  ~PollLock() { l_->threadedPollUnlock(l_->poll); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiLibrary* l_;
};

DNSServiceErrorType fromAvahi(int error) {
  switch (error) {
    case AVAHI_OK:
      return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_NO_NETWORK:
      return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_PROTOCOL:
      return kDNSServiceErr_BadParam;
    case AVAHI_ERR_INVALID_INTERFACE:
      return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_NO_MEMORY:
      return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
    case AVAHI_ERR_TOO_MANY_CLIENTS:
    case AVAHI_ERR_TOO_MANY_OBJECTS:
    case AVAHI_ERR_TOO_MANY_ENTRIES:
      return kDNSServiceErr_Refused;
    default:
      return kDNSServiceErr_Unknown;
  }
}

bool clientUsable(AvahiLibrary* l, AvahiClient* client) {
  AvahiClientState state = l->clientGetState(client);
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
         state == AVAHI_CLIENT_S_COLLISION;
}

void renameAfterCollision(AvahiLibrary* l, DNSServiceRef ref) {
  char* alternative = l->alternativeServiceName(ref->name.c_str());
  if (alternative) {
    ref->name = alternative;
    l->free(alternative);
  }
}

void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata);

// Adds the registration's entries to its group and commits them. Runs with
// the poll lock held (or on the poll thread).
int publish(AvahiLibrary* l, AvahiClient* client, DNSServiceRef ref) {
  if (!ref->group) {
    ref->group = l->entryGroupNew(client, groupChanged, ref);
    if (!ref->group) return l->clientErrno(client);
  }
  AvahiStringList* txt = nullptr;
  // Avahi's list runs newest first and goes on the wire from its far end,
  // so adding in order keeps the caller's order.
  for (const std::string& item : ref->txt) {
    txt = l->stringListAddArbitrary(txt, reinterpret_cast<const uint8_t*>(item.data()), item.size());
  }
  const char* domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
  const char* host = ref->host.empty() ? nullptr : ref->host.c_str();
  int result = AVAHI_ERR_COLLISION;
  // A name another local registration holds is refused at once; the network
  // answers later through groupChanged.
  for (int tries = 0; tries < 100 && result == AVAHI_ERR_COLLISION; ++tries) {
    if (tries) renameAfterCollision(l, ref);
    result = l->entryGroupAddServiceStrlst(ref->group, ref->interface, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), ref->name.c_str(),
                                           ref->type.c_str(), domain, host, ref->port, txt);
  }
  if (txt) l->stringListFree(txt);
  for (size_t i = 0; result == AVAHI_OK && i < ref->subtypes.size(); ++i) {
    result = l->entryGroupAddServiceSubtype(ref->group, ref->interface, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), ref->name.c_str(),
                                            ref->type.c_str(), domain, ref->subtypes[i].c_str());
  }
  if (result == AVAHI_OK) result = l->entryGroupCommit(ref->group);
  if (result != AVAHI_OK) l->entryGroupReset(ref->group);
  return result;
}

bool recentlyWithdrawn(const std::string& name) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = withdrawn.begin(); it != withdrawn.end();)
    it = now - it->second > echoTime ? withdrawn.erase(it) : std::next(it);
  return withdrawn.count(name) != 0;
}

void retrySameName(AvahiTimeout*, void* userdata) {
  AvahiLibrary* l = avahiLibrary();
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!registrations.count(ref)) return;
  l->threadedPollGet(l->poll)->timeout_free(ref->retry);
  ref->retry = nullptr;
  // Unless the client published it again meanwhile (it came back).
  if (ref->group && l->entryGroupGetState(ref->group) == AVAHI_ENTRY_GROUP_UNCOMMITED)
    publish(l, l->entryGroupGetClient(ref->group), ref);
}

void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  AvahiLibrary* l = avahiLibrary();
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!registrations.count(ref)) return;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) ref->retries = 0;
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  l->entryGroupReset(group);
  // What holds the name may be this process's own announcement of a moment
  // ago: a printer is not renamed after itself, the name is tried again.
  if (recentlyWithdrawn(ref->name) && ref->retries < sameNameTries && !ref->retry) {
    ++ref->retries;
    const AvahiPoll* api = l->threadedPollGet(l->poll);
    timeval when{};
    gettimeofday(&when, nullptr);
    when.tv_sec += 1;
    ref->retry = api->timeout_new(api, &when, retrySameName, ref);
    if (ref->retry) return;
  }
  // Another host has the name: take the next one, as a responder does.
  renameAfterCollision(l, ref);
  publish(l, l->entryGroupGetClient(group), ref);
}

void clientChanged(AvahiClient* client, AvahiClientState state, void*) {
  AvahiLibrary* l = avahiLibrary();
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      // Also runs inside avahi_client_new, before sharedClient is set.
      for (DNSServiceRef ref : registrations) {
        if (!ref->group || l->entryGroupGetState(ref->group) == AVAHI_ENTRY_GROUP_UNCOMMITED) {
          publish(l, client, ref);
        }
      }
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon renames its host; publish again once it runs.
      for (DNSServiceRef ref : registrations) {
        if (ref->group) l->entryGroupReset(ref->group);
      }
      break;
    case AVAHI_CLIENT_FAILURE:
    case AVAHI_CLIENT_CONNECTING:
      // The daemon went away, and the groups with it. The client waits for
      // the daemon to come back (then RUNNING publishes everything again);
      // one that stays failed is replaced by the next registration, not
      // here inside its own callback.
      for (DNSServiceRef ref : registrations) {
        if (ref->group) l->entryGroupFree(ref->group);
        ref->group = nullptr;
      }
      sharedClientFailed = state == AVAHI_CLIENT_FAILURE;
      break;
    default:
      break;
  }
}

// The shared client, connected afresh when the last one failed. Poll lock
// held.
AvahiClient* registrationClient(AvahiLibrary* l) {
  if (sharedClient && sharedClientFailed) {
    for (DNSServiceRef ref : registrations) ref->group = nullptr;  // freed with the client
    l->clientFree(sharedClient);
    sharedClient = nullptr;
  }
  if (!sharedClient) {
    sharedClientFailed = false;
    int error = 0;
    sharedClient = l->clientNew(l->threadedPollGet(l->poll), AVAHI_CLIENT_NO_FAIL, clientChanged,
                                nullptr, &error);
  }
  return sharedClient;
}

bool parseTXT(const void* bytes, uint16_t length, std::vector<std::string>& items) {
  auto data = static_cast<const unsigned char*>(bytes);
  size_t at = 0;
  while (at < length) {
    size_t itemLength = data[at];
    if (at + 1 + itemLength > length) return false;
    // An empty string alone is how an empty record is written.
    if (itemLength) items.emplace_back(reinterpret_cast<const char*>(data + at + 1), itemLength);
    at += 1 + itemLength;
  }
  return true;
}

// "_ipp._tcp,_universal" -> "_ipp._tcp" and "_universal._sub._ipp._tcp".
bool parseType(const char* regtype, std::string& type, std::vector<std::string>& subtypes) {
  std::string text(regtype);
  size_t comma = text.find(',');
  type = text.substr(0, comma);
  if (type.empty()) return false;
  while (comma != std::string::npos) {
    size_t next = text.find(',', comma + 1);
    std::string sub = text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    if (sub.empty()) return false;
    subtypes.push_back(sub + "._sub." + type);
    comma = next;
  }
  return true;
}

}  // namespace

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* sdRef) {
  // Without the library every call fails alike, whatever its arguments.
  AvahiLibrary* l = avahiLibrary();
  if (!l) return kDNSServiceErr_ServiceNotRunning;
  if (!sdRef) return kDNSServiceErr_BadParam;
  PollLock lock(l);
  int error = 0;
  AvahiClient* client =
      l->clientNew(l->threadedPollGet(l->poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  if (!client) return kDNSServiceErr_ServiceNotRunning;
  if (!clientUsable(l, client)) {
    l->clientFree(client);
    return kDNSServiceErr_ServiceNotRunning;
  }
  auto ref = new _DNSServiceRef_t(_DNSServiceRef_t::Kind::connection);
  ref->client = client;
  *sdRef = ref;
  return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context) {
  AvahiLibrary* l = avahiLibrary();
  if (!l) return kDNSServiceErr_ServiceNotRunning;
  if (!sdRef || !regtype) return kDNSServiceErr_BadParam;
  if (flags != 0) return kDNSServiceErr_BadFlags;
  if (txtLen && !txtRecord) return kDNSServiceErr_BadParam;

  auto ref = new _DNSServiceRef_t(_DNSServiceRef_t::Kind::registration);
  if (!parseType(regtype, ref->type, ref->subtypes) || !parseTXT(txtRecord, txtLen, ref->txt)) {
    delete ref;
    return kDNSServiceErr_BadParam;
  }
  if (domain && *domain && std::strcmp(domain, "local.") != 0 && std::strcmp(domain, "local") != 0) {
    ref->domain = domain;
  }
  if (host) ref->host = host;
  ref->interface = interfaceIndex == kDNSServiceInterfaceIndexAny ? AVAHI_IF_UNSPEC
                                                                   : AvahiIfIndex(interfaceIndex);
  ref->port = ntohs(port);
  ref->callback = callBack;
  ref->context = context;

  PollLock lock(l);
  AvahiClient* client = registrationClient(l);
  if (!client || !clientUsable(l, client)) {
    delete ref;
    return kDNSServiceErr_ServiceNotRunning;
  }
  ref->name = name && *name ? name : "";
  if (ref->name.empty()) {
    const char* hostName = l->clientGetHostName(client);
    ref->name = hostName ? hostName : "";
  }
  int result = AVAHI_OK;
  if (l->clientGetState(client) == AVAHI_CLIENT_S_RUNNING) {
    result = publish(l, client, ref);
  }
  // Otherwise the daemon is registering its host name: clientChanged
  // publishes once it runs.
  if (result != AVAHI_OK) {
    if (ref->group) l->entryGroupFree(ref->group);
    delete ref;
    return fromAvahi(result);
  }
  registrations.insert(ref);
  *sdRef = ref;
  return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (!sdRef) return;
  AvahiLibrary* l = avahiLibrary();
  if (l) {
    PollLock lock(l);
    if (sdRef->kind == _DNSServiceRef_t::Kind::registration) {
      registrations.erase(sdRef);
      if (sdRef->retry) l->threadedPollGet(l->poll)->timeout_free(sdRef->retry);
      if (sdRef->group) l->entryGroupFree(sdRef->group);  // withdraws the service
      if (!sdRef->name.empty()) withdrawn[sdRef->name] = std::chrono::steady_clock::now();
    } else if (sdRef->client) {
      l->clientFree(sdRef->client);
    }
  }
  delete sdRef;
}

bool pbdnssd::ownsService(const std::string& instanceName, const std::string& uuid) {
  AvahiLibrary* l = avahiLibrary();
  if (!l || (instanceName.empty() && uuid.empty())) return false;
  const std::string uuidEntry = "UUID=" + uuid;
  PollLock lock(l);
  for (DNSServiceRef ref : registrations) {
    if (!instanceName.empty() && ref->name == instanceName) return true;
    if (uuid.empty()) continue;
    for (const std::string& item : ref->txt)
      if (item.size() == uuidEntry.size() && strncasecmp(item.c_str(), uuidEntry.c_str(), item.size()) == 0)
        return true;
  }
  return false;
}
