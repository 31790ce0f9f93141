// Network namespaces of a test's own: one for the service, which the
// calling thread enters (a program it starts runs there), and devices on a
// bridge in it, each a namespace with a link-layer address of its own.
// All of them go with the object, whatever happened meanwhile, and so do
// those a killed run of the test left.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/advapi32/run_command.h"

namespace netns {

inline bool ip(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"timeout", "10", "ip"};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  const bool done = runCommand(command, "", &out) == 0;
  if (!done) ADD_FAILURE() << "ip failed: " << out;
  return done;
}

// Enters the named namespace on the calling thread; true when done.
inline bool enter(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return done;
}

class network {
 public:
  static constexpr const char* prefix = "pbnet";
  static constexpr int maxDevices = 16;
  static inline const std::string subnet = "fd70:6263:0:1::";

  explicit network(int devices) {
    removeLeftovers();
    const std::string id = prefix + std::to_string(getpid());
    service = id + "s";
    original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (devices > maxDevices || original < 0 || !ip({"netns", "add", service})) return;
    if (!enter(service)) {
      ADD_FAILURE() << "cannot enter " << service;
      return;
    }
    // From here on `ip` runs in the service's namespace.
    ok = ip({"link", "set", "lo", "up"}) && ip({"link", "add", "br0", "type", "bridge"}) &&
         ip({"link", "set", "br0", "up"}) && ip({"addr", "add", serviceAddress() + "/64", "dev", "br0", "nodad"}) &&
         makeDevices(devices, 0);
  }

  // Devices made anew, with addresses of this generation: devices the
  // service has not met before.
  bool makeDevices(int devices, int generation) {
    removeDevices();
    bool made = true;
    for (int i = 0; made && i < devices; ++i) {
      const std::string ns = service.substr(0, service.size() - 1) + "d" + std::to_string(i);
      // A deleted namespace's pairs go a moment later: new names each time.
      const std::string outside = "v" + std::to_string(generation) + "x" + std::to_string(i);
      made = ip({"netns", "add", ns});
      if (made) names.push_back(ns);
      made = made && ip({"link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
             ip({"link", "set", outside, "master", "br0", "up"}) &&
             ip({"-n", ns, "link", "set", "eth0", "address", mac(generation, i)}) &&
             ip({"-n", ns, "link", "set", "lo", "up"}) && ip({"-n", ns, "link", "set", "eth0", "up"}) &&
             ip({"-n", ns, "addr", "add", deviceAddress(generation, i) + "/64", "dev", "eth0", "nodad"});
    }
    return made;
  }
  ~network() {
    if (original >= 0) {
      setns(original, CLONE_NEWNET);
      ::close(original);
    }
    removeDevices();
    std::string ignored;
    if (!service.empty()) runCommand({"timeout", "10", "ip", "netns", "del", service}, "", &ignored);
  }
  network(const network&) = delete;
  network& operator=(const network&) = delete;

  static std::string serviceAddress() { return subnet + "1"; }
  static std::string deviceAddress(int generation, int i) {
    return subnet + std::to_string(1000 + generation) + ":" + std::to_string(100 + i);
  }
  static std::string mac(int generation, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "02:00:63:%02x:%02x:01", generation & 0xff, i);
    return text;
  }
  // Enters device i's namespace on the calling thread.
  bool enterDevice(int i) const { return i >= 0 && i < static_cast<int>(names.size()) && enter(names[i]); }

  bool ok = false;

 private:
  // Namespaces of this test whose process is gone.
  static void removeLeftovers() {
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", e)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + std::string(prefix).size()));
      if (pid > 0 && pid != getpid() && kill(pid, 0) == 0) continue;
      std::string ignored;
      runCommand({"timeout", "10", "ip", "netns", "del", name}, "", &ignored);
    }
  }

  void removeDevices() {
    std::string ignored;
    // A namespace takes its end of each pair with it, and so the pair.
    for (const auto& ns : names) runCommand({"timeout", "10", "ip", "netns", "del", ns}, "", &ignored);
    names.clear();
  }

  int original = -1;
  std::string service;
  std::vector<std::string> names;
};

}  // namespace netns
