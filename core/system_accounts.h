// Accounts that no desktop program runs under: services' own accounts (the
// renderer's among them), which get neither the link nor the job listing.
#pragma once

namespace pressbridge {

// A system account: below UID_MIN or above UID_MAX of /etc/login.defs, or
// the renderer's own account; root is not one (it administers).
bool isSystemAccount(long long uid);

}  // namespace pressbridge
