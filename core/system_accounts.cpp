// The account ranges are read afresh each time: login.defs may change
// while the service runs, and a link is opened seldom.
#include "core/system_accounts.h"

#include <pwd.h>
#include "platform/netapi32/accounts.h"

namespace pressbridge {

bool isSystemAccount(long long uid) {
  if (uid == 0) return false;
  if (uid < 0) return false;  // not known: as before
  const pb::net::uidRange range = pb::net::readUidRange("/etc/login.defs");
  if (uid < static_cast<long long>(range.first) || uid > static_cast<long long>(range.last)) return true;
  passwd entry, *found = nullptr;
  char buffer[4096];
  return getpwnam_r("pressbridge-render", &entry, buffer, sizeof buffer, &found) == 0 && found &&
         static_cast<long long>(found->pw_uid) == uid;
}

}  // namespace pressbridge
