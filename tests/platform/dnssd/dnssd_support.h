// DNS-SD tests against the running Avahi daemon: whether it is the test
// script's, restricted to loopback (tests that announce run only then, so
// that nothing is announced on a real network), and what it publishes.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/advapi32/run_command.h"

namespace dnssdtest {

// The interfaces on which the mDNS group (224.0.0.251, ff02::fb) is joined.
inline std::set<std::string> mdnsInterfaces() {
  std::set<std::string> found;
  std::ifstream igmp("/proc/net/igmp");
  std::string line, device;
  while (std::getline(igmp, line)) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      std::istringstream fields(line);
      std::string index;
      fields >> index >> device;
      if (!device.empty() && device.back() == ':') device.pop_back();
    } else if (line.find("FB0000E0") != std::string::npos) {
      found.insert(device);
    }
  }
  std::ifstream igmp6("/proc/net/igmp6");
  while (std::getline(igmp6, line)) {
    std::istringstream fields(line);
    std::string index, name, group;
    fields >> index >> name >> group;
    if (group == "ff0200000000000000000000000000fb") found.insert(name);
  }
  return found;
}

// Empty when announcing is safe; otherwise why it is not.
inline std::string whyNotLoopbackOnly() {
  const std::set<std::string> interfaces = mdnsInterfaces();
  if (interfaces.empty()) return "no mDNS responder runs (scripts/test-services starts one on loopback)";
  if (interfaces != std::set<std::string>{"lo"})
    return "the mDNS responder is not restricted to loopback: nothing is announced on a real network";
  return "";
}

// A service name as avahi-browse -p writes it.
inline std::string browsed(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\%03u", c);
      out += escaped;
    }
  }
  return out;
}

// avahi-browse's resolved lines ("=;lo;IPv4;name;type;domain;host;address;
// port;txt") for a service name.
inline std::string resolved(const char* type, const std::string& name) {
  std::string out;
  runCommand({"timeout", "10", "avahi-browse", "-rpt", type}, "", &out);
  std::string lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos) {
      lines += line + "\n";
    }
    at = end + 1;
  }
  return lines;
}

// Waits (at most about 10 s) until the name is seen (or gone).
inline std::string waitFor(const char* type, const std::string& name, bool present) {
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines = resolved(type, name);
    if (lines.empty() != present) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return lines;
}

// Skips a possibly compressed name in a DNS message; false when malformed.
inline bool skipName(const std::string& m, size_t& at) {
  while (at < m.size()) {
    unsigned char length = m[at];
    if (length == 0) return ++at, true;
    if ((length & 0xC0) == 0xC0) return at += 2, at <= m.size();
    at += 1 + length;
  }
  return false;
}

// Asks the daemon over loopback multicast (answer by unicast) for the TXT
// record of "<name>._ipp._tcp.local" and returns its bytes as sent.
inline std::string txtOnTheWire(const std::string& name) {
  std::string query("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  for (const std::string& label : {name, std::string("_ipp"), std::string("_tcp"), std::string("local")}) {
    query += char(label.size()) + label;
  }
  query += std::string("\0\0\x10\x80\x01", 5);  // TXT, IN, unicast answer wanted
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  in_addr loopback{htonl(INADDR_LOOPBACK)};
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  std::string rdata;
  for (int tries = 0; tries < 3 && rdata.empty(); ++tries) {
    sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) continue;
    char buffer[9000];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < 12) continue;
    std::string m(buffer, n);
    size_t at = 12;
    int questions = (uint8_t(m[4]) << 8) | uint8_t(m[5]);
    int answers = (uint8_t(m[6]) << 8) | uint8_t(m[7]);
    for (int i = 0; i < questions && skipName(m, at); ++i) at += 4;
    for (int i = 0; i < answers && skipName(m, at) && at + 10 <= m.size(); ++i) {
      int type = (uint8_t(m[at]) << 8) | uint8_t(m[at + 1]);
      size_t length = (uint8_t(m[at + 8]) << 8) | uint8_t(m[at + 9]);
      if (type == 16) rdata = m.substr(at + 10, length);
      at += 10 + length;
    }
  }
  close(s);
  return rdata;
}

}  // namespace dnssdtest

// Skips the test unless announcing stays on this computer.
#define PB_SKIP_UNLESS_LOOPBACK_AVAHI()                               \
  do {                                                                \
    const std::string pbWhy_ = dnssdtest::whyNotLoopbackOnly();       \
    if (!pbWhy_.empty()) {                                            \
      GTEST_SKIP() << pbWhy_;                                         \
    }                                                                 \
  } while (0)
