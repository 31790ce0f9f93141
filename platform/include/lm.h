#pragma once
#include <windef.h>

// Local user accounts: names only (level 0), in the account database's order.
typedef DWORD NET_API_STATUS;

#define FILTER_NORMAL_ACCOUNT 0x0002
#define MAX_PREFERRED_LENGTH ((DWORD)-1)

typedef struct _USER_INFO_0 {
  LPWSTR usri0_name;
} USER_INFO_0, *PUSER_INFO_0, *LPUSER_INFO_0;

// The people of the passwd database: a uid from UID_MIN to UID_MAX of
// /etc/login.defs and a login shell of /etc/shells that is not nologin or
// false. A smaller preferred length than the whole answer gives
// ERROR_MORE_DATA (234) and a resume handle for the rest.
NET_API_STATUS NetUserEnum(LPCWSTR server, DWORD level, DWORD filter, LPBYTE* buffer, DWORD preferredLength,
                           LPDWORD entriesRead, LPDWORD totalEntries, LPDWORD resumeHandle);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
