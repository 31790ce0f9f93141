// Recognising queues whose device URI leads back to this print service.
#include "winspool/own_queues.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <cups/http.h>
#include "dnssd/own_services.h"

namespace pb::spool {

namespace {

// Tells whether a CUPS queue would print back into this print service, so that sharing can leave
// it out. whyLeftOut looks at the browser marks first, then at the device URI through
// leadsBackHere, and last at the queue's own uuid. leadsBackHere splits the URI: a dnssd one is
// matched against the announced services by instance name and uuid, a network one by port and
// host, then by the uuid in its resource path. Nothing is kept between calls, so a host that has
// to be resolved is looked up again each time.
constexpr const char* resourcePrefix = "/printer/";

bool isLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

// Ports and IPv6 scope ids play no part. Families other than IPv4 and IPv6 do not match, which
// passes over the link-layer entries that getifaddrs also lists.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// A name of this computer, or an address that is one of its own.
bool isThisComputer(const std::string& host) {
  if (host.empty()) return false;
  std::string name = host;
  if (name.size() > 1 && name.back() == '.') name.pop_back();  // a fully qualified "host.local."
  char own[256] = {};
  // One byte less than the buffer, so the zero at its end survives a name that fills the rest.
  gethostname(own, sizeof own - 1);
  const std::string ownName = own;
  // Plain name matches are settled first, without a lookup that could block or fail.
  for (const std::string& candidate : {std::string("localhost"), ownName, ownName + ".local"})
    if (!candidate.empty() && strcasecmp(name.c_str(), candidate.c_str()) == 0) return true;

  addrinfo hints{};
  // With one socket type, getaddrinfo does not repeat each address for stream, datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  ifaddrs* interfaces = nullptr;
  getifaddrs(&interfaces);
  bool local = false;
  // One local address among those found is enough. An interface without an address has a null
  // ifa_addr.
  for (addrinfo* a = found; a && !local; a = a->ai_next) {
    if (isLoopback(a->ai_addr)) local = true;
    for (ifaddrs* i = interfaces; i && !local; i = i->ifa_next)
      if (i->ifa_addr && sameAddress(a->ai_addr, i->ifa_addr)) local = true;
  }
  if (interfaces) freeifaddrs(interfaces);
  freeaddrinfo(found);
  return local;
}

// The value of `name` in the query of a resource ("/?uuid=...").
std::string queryValue(const std::string& resource, const std::string& name) {
  const size_t query = resource.find('?');
  if (query == std::string::npos) return "";
  size_t at = query + 1;
  while (at < resource.size()) {
    size_t end = resource.find('&', at);
    if (end == std::string::npos) end = resource.size();
    const std::string pair = resource.substr(at, end - at);
    // The "=" is part of the comparison, so looking for "uuid" does not stop at "uuid2=x".
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// The instance of a DNS-SD name ("Name._ipp._tcp.local." gives "Name").
std::string instanceOf(const std::string& serviceName) {
  for (const char* type : {"._ipp._tcp", "._ipps._tcp"}) {
    // The last occurrence counts, so an instance name that itself contains the type text stays
    // whole. "._ipp._tcp" does not match inside "._ipps._tcp", hence the two entries.
    const size_t at = serviceName.rfind(type);
    if (at != std::string::npos) return serviceName.substr(0, at);
  }
  return "";
}

}  // namespace

bool leadsBackHere(const std::string& deviceURI) {
  char scheme[32] = "", user[256] = "", host[256] = "", resource[1024] = "";
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceURI.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return false;
  const std::string path = resource;

  if (strcasecmp(scheme, "dnssd") == 0)
    return pbdnssd::ownsService(instanceOf(host), queryValue(path, "uuid"));

  const bool network = strcasecmp(scheme, "ipp") == 0 || strcasecmp(scheme, "ipps") == 0 ||
                       strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
  if (!network) return false;
  // The port is compared first, so other ports cost no name lookup.
  if (port == ownServicePort && isThisComputer(host)) return true;
  // One of our printers under a name or address not known to be ours.
  if (path.compare(0, std::strlen(resourcePrefix), resourcePrefix) == 0) {
    std::string uuid = path.substr(std::strlen(resourcePrefix));
    // The uuid ends at the next slash or query: "/printer/abc/x?y" gives "abc". With neither
    // present the whole rest is taken.
    uuid = uuid.substr(0, uuid.find_first_of("/?"));
    return pbdnssd::ownsService("", uuid);
  }
  return false;
}

leftOutReason whyLeftOut(const queueOrigin& queue) {
  // cups-browsed picks the printer of such a queue for each job among the
  // announcements of its name, ours included.
  if (queue.browsedMark || strncasecmp(queue.deviceURI.c_str(), "implicitclass:", 14) == 0)
    return leftOutReason::madeByBrowser;
  if (leadsBackHere(queue.deviceURI)) return leftOutReason::printsHere;
  // The nine characters of "urn:uuid:" are cut off, leaving the bare uuid as it stands in a
  // "/printer/" path.
  if (strncasecmp(queue.uuid.c_str(), "urn:uuid:", 9) == 0 && pbdnssd::ownsService("", queue.uuid.substr(9)))
    return leftOutReason::printsHere;
  return leftOutReason::none;
}

}  // namespace pb::spool
