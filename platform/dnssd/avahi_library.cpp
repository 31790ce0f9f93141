/*
 * Opens the two Avahi libraries with dlopen, fills one static table with the addresses of their
 * functions and starts the poll thread. avahiLibrary() runs load() under a once flag and gives
 * each caller the same pointer. A failed load is final: the null is kept, and later calls return
 * it without trying again.
 */
#include "dnssd/avahi_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace pbdnssd {

namespace {

// A variable set to the empty string counts as unset, so the fallback name is opened in both
// cases.
const char* libraryName(const char* variable, const char* fallback) {
  const char* name = std::getenv(variable);
  return name && *name ? name : fallback;
}

// F is deduced from the table field, which gives the address its type from Avahi's header. The
// compiler cannot check that the name string belongs to that field, so the two must be kept in
// step by hand.
template <typename F>
bool lookUp(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

AvahiLibrary* load() {
  // The client library needs the common one; open both so that each can be
  // named on its own.
  void* common = dlopen(libraryName("PB_AVAHI_COMMON_LIB", "libavahi-common.so.3"),
                        RTLD_NOW | RTLD_LOCAL);
  if (!common) return nullptr;
  void* client = dlopen(libraryName("PB_AVAHI_CLIENT_LIB", "libavahi-client.so.3"),
                        RTLD_NOW | RTLD_LOCAL);
  if (!client) return nullptr;

  static AvahiLibrary library;
  AvahiLibrary& l = library;
  // The chain stops at the first missing symbol and leaves the later fields null, so the table may
  // only be handed out when found is true.
  bool found = lookUp(common, "avahi_threaded_poll_new", l.threadedPollNew) &&
               lookUp(common, "avahi_threaded_poll_get", l.threadedPollGet) &&
               lookUp(common, "avahi_threaded_poll_start", l.threadedPollStart) &&
               lookUp(common, "avahi_threaded_poll_lock", l.threadedPollLock) &&
               lookUp(common, "avahi_threaded_poll_unlock", l.threadedPollUnlock) &&
               lookUp(common, "avahi_alternative_service_name", l.alternativeServiceName) &&
               lookUp(common, "avahi_free", l.free) &&
               lookUp(common, "avahi_string_list_add_arbitrary", l.stringListAddArbitrary) &&
               lookUp(common, "avahi_string_list_free", l.stringListFree) &&
               lookUp(client, "avahi_client_new", l.clientNew) &&
               lookUp(client, "avahi_client_free", l.clientFree) &&
               lookUp(client, "avahi_client_get_state", l.clientGetState) &&
               lookUp(client, "avahi_client_errno", l.clientErrno) &&
               lookUp(client, "avahi_client_get_host_name", l.clientGetHostName) &&
               lookUp(client, "avahi_entry_group_new", l.entryGroupNew) &&
               lookUp(client, "avahi_entry_group_free", l.entryGroupFree) &&
               lookUp(client, "avahi_entry_group_commit", l.entryGroupCommit) &&
               lookUp(client, "avahi_entry_group_reset", l.entryGroupReset) &&
               lookUp(client, "avahi_entry_group_get_state", l.entryGroupGetState) &&
               lookUp(client, "avahi_entry_group_get_client", l.entryGroupGetClient) &&
               lookUp(client, "avahi_entry_group_add_service_strlst", l.entryGroupAddServiceStrlst) &&
               lookUp(client, "avahi_entry_group_add_service_subtype", l.entryGroupAddServiceSubtype);
  if (!found) return nullptr;

  // These calls already go through the table, so they must follow the check above.
  l.poll = l.threadedPollNew();
  if (!l.poll) return nullptr;
  if (l.threadedPollStart(l.poll) < 0) return nullptr;
  return &l;
}

}  // namespace

AvahiLibrary* avahiLibrary() {
  static std::once_flag once;
  static AvahiLibrary* library = nullptr;
  // Threads that arrive during the first load wait here until it ends, so the read below sees the
  // finished result.
  std::call_once(once, [] { library = load(); });
  return library;
}

}  // namespace pbdnssd
