// Reading the kernel's neighbour table (the text of /proc/net/arp).
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <iphlpapi.h>

namespace pb_iphlpapi {

// One row per IPv4 neighbour line of the table's text; the heading line and
// lines that do not parse are skipped.
std::vector<MIB_IPNETROW> parseArpTable(const std::string& text);

// The rows of the running system's table (empty when it cannot be read).
std::vector<MIB_IPNETROW> readArpTable();

// A table kept for a moment, since every accepted connection asks for it:
// read again once it is `lifetimeMs` old, or when it has no complete row
// for `wanted` (a neighbour that has just arrived); 0 wants none in
// particular.
class ArpTableCache {
 public:
  static constexpr uint64_t lifetimeMs = 2000;
  ArpTableCache(std::function<std::vector<MIB_IPNETROW>()> read, std::function<uint64_t()> now)
      : read(std::move(read)), now(std::move(now)) {}
  std::vector<MIB_IPNETROW> rows(IPAddr wanted);

 private:
  std::function<std::vector<MIB_IPNETROW>()> read;
  std::function<uint64_t()> now;
  std::mutex lock;
  std::vector<MIB_IPNETROW> kept;
  uint64_t readAt = 0;
  bool filled = false;
};

// The running system's table through one process-wide cache.
std::vector<MIB_IPNETROW> recentArpTable(IPAddr wanted);

// The IPv6 neighbours of one netlink reply (RTM_NEWNEIGH messages) appended
// to rows; false once the reply ends the dump (NLMSG_DONE or an error).
bool parseNeighbourReply(const void* data, size_t length, std::vector<MIB_IPNET_ROW2>& rows);

}  // namespace pb_iphlpapi
