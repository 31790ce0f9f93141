// What this process announces, for the spooler layer's check of queues
// that lead back to this computer's own printers.
#pragma once
#include <string>

namespace pbdnssd {

// True when this process registers a service of that instance name (as
// published now, after any rename) or whose TXT record's "UUID" is `uuid`.
// An empty argument matches nothing.
bool ownsService(const std::string& instanceName, const std::string& uuid);

}  // namespace pbdnssd
