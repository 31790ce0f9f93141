// CUPS queues of a test's own on a PPD of the source tree, made and removed
// with lpadmin against the real CUPS server.
#pragma once
#include <cups/cups.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include "platform/advapi32/run_command.h"

namespace cupstest {

// A file of the source tree.
inline std::string sourcePath(const std::string& relative) {
  const char* root = std::getenv("PB_SOURCE_DIR");
  return std::string(root && *root ? root : ".") + "/" + relative;
}

// A queue on a PPD, never printed to (it points at the monochrome test
// printer); removed by removeQueue.
inline bool addQueue(const std::string& name, const std::string& ppd) {
  return runCommand({"lpadmin", "-p", name, "-v", "ipp://localhost:18632/ipp/print", "-P", ppd, "-o",
                     "printer-is-shared=false", "-E"}) == 0;
}

inline void removeQueue(const std::string& name) { runCommand({"lpadmin", "-x", name}); }

// The ids of every subscription the server holds, whoever made it.
inline std::set<int> subscriptionIds() {
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 0);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "notify-subscription-id");
  std::set<int> ids;
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response))
    if (ippGetName(a) && !std::strcmp(ippGetName(a), "notify-subscription-id")) ids.insert(ippGetInteger(a, 0));
  ippDelete(response);
  return ids;
}

// Those the server holds now and did not hold in `before`.
inline std::set<int> subscriptionsSince(const std::set<int>& before) {
  std::set<int> made;
  for (int id : subscriptionIds())
    if (!before.count(id)) made.insert(id);
  return made;
}

}  // namespace cupstest
