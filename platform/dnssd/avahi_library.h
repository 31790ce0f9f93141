// The Avahi client library, loaded by name at run time. Only its types come
// from its headers; every call goes through the addresses looked up here.
#pragma once
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace pbdnssd {

struct AvahiLibrary {
  decltype(&avahi_threaded_poll_new) threadedPollNew;
  decltype(&avahi_threaded_poll_get) threadedPollGet;
  decltype(&avahi_threaded_poll_start) threadedPollStart;
  decltype(&avahi_threaded_poll_lock) threadedPollLock;
  decltype(&avahi_threaded_poll_unlock) threadedPollUnlock;
  decltype(&avahi_alternative_service_name) alternativeServiceName;
  decltype(&avahi_free) free;
  decltype(&avahi_string_list_add_arbitrary) stringListAddArbitrary;
  decltype(&avahi_string_list_free) stringListFree;
  decltype(&avahi_client_new) clientNew;
  decltype(&avahi_client_free) clientFree;
  decltype(&avahi_client_get_state) clientGetState;
  decltype(&avahi_client_errno) clientErrno;
  decltype(&avahi_client_get_host_name) clientGetHostName;
  decltype(&avahi_entry_group_new) entryGroupNew;
  decltype(&avahi_entry_group_free) entryGroupFree;
  decltype(&avahi_entry_group_commit) entryGroupCommit;
  decltype(&avahi_entry_group_reset) entryGroupReset;
  decltype(&avahi_entry_group_get_state) entryGroupGetState;
  decltype(&avahi_entry_group_get_client) entryGroupGetClient;
  decltype(&avahi_entry_group_add_service_strlst) entryGroupAddServiceStrlst;
  decltype(&avahi_entry_group_add_service_subtype) entryGroupAddServiceSubtype;

  // The poll thread that runs Avahi's callbacks; every Avahi call outside
  // that thread holds its lock.
  AvahiThreadedPoll* poll;
};

// The library with every function and a running poll thread, or null when
// the library, one of its functions or the poll thread is missing. Loaded
// once, on the first call; never unloaded.
AvahiLibrary* avahiLibrary();

}  // namespace pbdnssd
