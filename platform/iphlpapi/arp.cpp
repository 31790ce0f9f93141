// SendARP and GetIpNetTable over the kernel's neighbour table.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <net/if.h>
#include <windows.h>
#include "iphlpapi/arp_table.h"

namespace pb_iphlpapi {

namespace {

// Flags of a /proc/net/arp entry (the kernel's ATF_ values).
constexpr unsigned long arpComplete = 0x02;
constexpr unsigned long arpPermanent = 0x04;

// Splits the text at the colons and reads each part as one base-16 byte, so "00:1a:2b:3c:4d:5e"
// gives a length of 6. On false the row may hold some of the bytes already; parseArpTable then
// drops the whole row. Empty text gives false too, since no byte was read.
bool parseHardwareAddress(const std::string& text, MIB_IPNETROW& row) {
  row.dwPhysAddrLen = 0;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    // The length is tested before the write below, so the index stays inside bPhysAddr. At most
    // two digits keep the value within a byte.
    if (part.empty() || part.size() > 2 || row.dwPhysAddrLen == MAXLEN_PHYSADDR) return false;
    char* end = nullptr;
    unsigned long value = std::strtoul(part.c_str(), &end, 16);
    if (*end != '\0') return false;
    row.bPhysAddr[row.dwPhysAddrLen++] = static_cast<BYTE>(value);
  }
  return row.dwPhysAddrLen > 0;
}

}  // namespace

std::vector<MIB_IPNETROW> parseArpTable(const std::string& text) {
  std::vector<MIB_IPNETROW> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, hardwareType, flagsText, hardwareAddress, mask, device;
    if (!(fields >> address >> hardwareType >> flagsText >> hardwareAddress >> mask >> device)) continue;
    MIB_IPNETROW row;
    std::memset(&row, 0, sizeof row);
    in_addr ip;
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1) continue;  // the heading line
    char* end = nullptr;
    unsigned long flags = std::strtoul(flagsText.c_str(), &end, 16);
    if (end == flagsText.c_str() || *end != '\0') continue;
    if (!parseHardwareAddress(hardwareAddress, row)) continue;
    row.dwAddr = ip.s_addr;
    row.dwIndex = if_nametoindex(device.c_str());
    // The flags are read as hex: 0x0 gives an invalid row without an address, 0x2 a dynamic one,
    // 0x6 (both bits) a static one.
    if (!(flags & arpComplete)) {
      // Still being resolved: the kernel shows zeros, Windows no address.
      row.dwType = MIB_IPNET_TYPE_INVALID;
      row.dwPhysAddrLen = 0;
      std::memset(row.bPhysAddr, 0, sizeof row.bPhysAddr);
    } else {
      row.dwType = (flags & arpPermanent) ? MIB_IPNET_TYPE_STATIC : MIB_IPNET_TYPE_DYNAMIC;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<MIB_IPNETROW> readArpTable() {
  std::ifstream in("/proc/net/arp");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parseArpTable(text.str());
}

// The lock is held during the read, so callers that arrive together wait for one read instead of
// each starting their own. The result is a copy, which the caller may walk after the lock is
// released.
std::vector<MIB_IPNETROW> ArpTableCache::rows(IPAddr wanted) {
  std::lock_guard<std::mutex> guard(lock);
  const uint64_t at = now();
  const bool known = std::any_of(kept.begin(), kept.end(), [wanted](const MIB_IPNETROW& row) {
    return row.dwAddr == wanted && row.dwPhysAddrLen != 0;
  });
  // With a table read at 1000 ms, a call at 2999 is served from it and one at 3000 reads again. A
  // wanted address that stays unresolved causes a read on every call.
  if (!filled || at - readAt >= lifetimeMs || (wanted != 0 && !known)) {
    kept = read();
    readAt = at;
    filled = true;
  }
  return kept;
}

std::vector<MIB_IPNETROW> recentArpTable(IPAddr wanted) {
  static ArpTableCache* cache = new ArpTableCache(readArpTable, [] { return GetTickCount64(); });  // outlives exit
  return cache->rows(wanted);
}

}  // namespace pb_iphlpapi

// Answers from the neighbour table alone and sends no request itself, so an address the kernel has
// not resolved gives ERROR_BAD_NET_NAME.
DWORD SendARP(IPAddr destination, IPAddr source, PVOID macAddress, PULONG physAddrLen) {
  if (macAddress == nullptr || physAddrLen == nullptr || destination == 0 || destination == INADDR_NONE)
    return ERROR_INVALID_PARAMETER;
  for (const MIB_IPNETROW& row : pb_iphlpapi::recentArpTable(destination)) {
    if (row.dwAddr != destination || row.dwPhysAddrLen == 0) continue;
    // On entry *physAddrLen is the room in the caller's buffer, on success the bytes written.
    if (*physAddrLen < row.dwPhysAddrLen) return ERROR_BUFFER_OVERFLOW;
    std::memcpy(macAddress, row.bPhysAddr, row.dwPhysAddrLen);
    *physAddrLen = row.dwPhysAddrLen;
    return NO_ERROR;
  }
  *physAddrLen = 0;
  return ERROR_BAD_NET_NAME;
}

ULONG GetIpNetTable(PMIB_IPNETTABLE table, PULONG size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<MIB_IPNETROW> rows = pb_iphlpapi::recentArpTable(0);
  if (rows.empty()) return ERROR_NO_DATA;
  const ULONG needed = static_cast<ULONG>(offsetof(MIB_IPNETTABLE, table) + rows.size() * sizeof(MIB_IPNETROW));
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (order)
    std::sort(rows.begin(), rows.end(),
              [](const MIB_IPNETROW& a, const MIB_IPNETROW& b) { return ntohl(a.dwAddr) < ntohl(b.dwAddr); });
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_IPNETROW));
  return NO_ERROR;
}
