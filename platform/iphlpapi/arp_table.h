// Reading the kernel's neighbour table (the text of /proc/net/arp).
#pragma once
#include <string>
#include <vector>
#include <iphlpapi.h>

namespace pb_iphlpapi {

// One row per IPv4 neighbour line of the table's text; the heading line and
// lines that do not parse are skipped.
std::vector<MIB_IPNETROW> parseArpTable(const std::string& text);

// The rows of the running system's table (empty when it cannot be read).
std::vector<MIB_IPNETROW> readArpTable();

}  // namespace pb_iphlpapi
