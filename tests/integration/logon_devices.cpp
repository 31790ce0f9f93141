// Wrong passwords lock the device that sent them, not its network: two
// client network namespaces on a bridge with the service's, one device with
// several IPv6 addresses of the network's one /64, the other beside it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>
#include "integration/access_lists.h"
#include "integration/netns.h"

namespace {

using ipptest::port;

const std::string network = "fd70:6262:0:1::";
const std::string serviceAddress = network + "1";

// The bridge, its address and the two namespaces, each with one link on
// the bridge; all gone when it is, whatever happened meanwhile.
class twoDevices {
 public:
  twoDevices() {
    const std::string id = std::to_string(getpid() % 100000);
    bridge = "pbbr" + id;
    for (const char* name : {"a", "b"}) namespaces.push_back("pbdev" + std::string(name) + id);
    removeAll();  // what a killed run of this pid left
    ok = ip({"link", "add", bridge, "type", "bridge"}) && ip({"link", "set", bridge, "up"}) &&
         ip({"addr", "add", serviceAddress + "/64", "dev", bridge, "nodad"});
    const char* macs[] = {"02:00:00:00:0a:01", "02:00:00:00:0b:01"};
    for (size_t i = 0; ok && i < namespaces.size(); ++i) {
      const std::string& ns = namespaces[i];
      const std::string outside = "pbv" + std::string(1, static_cast<char>('a' + i)) + id;
      ok = ip({"netns", "add", ns}) &&
           ip({"link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
           ip({"link", "set", outside, "master", bridge, "up"}) &&
           ip({"-n", ns, "link", "set", "eth0", "address", macs[i]}) && ip({"-n", ns, "link", "set", "lo", "up"}) &&
           ip({"-n", ns, "link", "set", "eth0", "up"});
    }
    // The first device takes several addresses of the /64, the second one.
    for (const char* host : {"a1", "a2", "a3"})
      ok = ok && ip({"-n", namespaces[0], "addr", "add", network + host + "/64", "dev", "eth0", "nodad"});
    ok = ok && ip({"-n", namespaces[1], "addr", "add", network + "b1/64", "dev", "eth0", "nodad"});
  }
  ~twoDevices() { removeAll(); }
  twoDevices(const twoDevices&) = delete;
  twoDevices& operator=(const twoDevices&) = delete;

  // A connection to the service from the namespace and source address,
  // made on a thread that enters the namespace (the socket stays in it).
  int connectFrom(size_t device, const std::string& source) const {
    int fd = -1;
    const std::string path = "/run/netns/" + namespaces[device];
    std::thread inside([&] {
      const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      timeval limit{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in6 local{}, remote{};
      local.sin6_family = remote.sin6_family = AF_INET6;
      inet_pton(AF_INET6, source.c_str(), &local.sin6_addr);
      inet_pton(AF_INET6, serviceAddress.c_str(), &remote.sin6_addr);
      remote.sin6_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    inside.join();
    return fd;
  }

  bool ok = false;
  std::string bridge;
  std::vector<std::string> namespaces;

 private:
  static bool ip(const std::vector<std::string>& args) { return netns::ip(args); }
  void removeAll() {
    std::string ignored;
    // Deleting a namespace deletes its end of each pair, and so the pair.
    for (const auto& ns : namespaces) runCommand({"timeout", "10", "ip", "netns", "del", ns}, "", &ignored);
    runCommand({"timeout", "10", "ip", "link", "del", bridge}, "", &ignored);
  }
};

class DeviceLocks : public ipptest::accessListService {
 protected:
  // The HTTP status of a Get-Printer-Attributes with the password over
  // TLS from one address of a device; 0 when no answer came.
  int logOn(const twoDevices& devices, size_t device, const std::string& source, const std::string& resource,
            const std::string& secret) {
    const int fd = devices.connectFrom(device, source);
    if (fd < 0) return 0;
    const std::string request =
        ipptest::getPrinterAttributes("[" + serviceAddress + "]", resource, user + ":" + secret);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* session = SSL_new(context);
    SSL_set_fd(session, fd);
    int status = 0;
    if (SSL_connect(session) == 1 && SSL_write(session, request.data(), static_cast<int>(request.size())) > 0) {
      std::string got;
      char buffer[4096];
      for (int n; got.find("\r\n") == std::string::npos && (n = SSL_read(session, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
      if (got.size() > 12 && got.compare(0, 5, "HTTP/") == 0) status = std::stoi(got.substr(9, 3));
    }
    SSL_free(session);
    SSL_CTX_free(context);
    ERR_clear_error();
    ::close(fd);
    return status;
  }
};

TEST_F(DeviceLocks, WrongPasswordsLockTheDeviceNotItsNetwork) {
  if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  twoDevices devices;
  ASSERT_TRUE(devices.ok);
  ASSERT_EQ(publishWithList("pressbridge-devices", {user}, 2), 0);
  ASSERT_TRUE(waitForRows({"pressbridge-devices"}));
  const std::vector<std::string> first = {network + "a1", network + "a2"};
  // Ten wrong passwords, spread over two of the first device's addresses.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logOn(devices, 0, first[i % first.size()], resource, "Wrong-pass"), 401) << program->logText();
  }
  // The device is held back from every address it has; its neighbour with
  // an address of the same /64 logs on.
  const struct {
    const char* name;
    size_t device;
    std::string source;
    int status;
  } cases[] = {
      {"the guesser, from an address it guessed from", 0, first[0], 401},
      {"the guesser, from an address it has not used", 0, network + "a3", 401},
      {"the other device of the /64", 1, network + "b1", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logOn(devices, c.device, c.source, resource, password), c.status) << program->logText();
  }
  const std::string log = program->logText();
  EXPECT_NE(log.find("logons from " + network + "a"), std::string::npos) << log;
  EXPECT_EQ(log.find("logons from " + network + "b1 are held back"), std::string::npos);
}

}  // namespace
