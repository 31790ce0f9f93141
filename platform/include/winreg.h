// advapi32: the registry, as a small file store of ours.
//
// Layout: every key is a folder, its values are the text file ".values" in
// it (one value a line: quoted name, type, data). Key names are matched
// without regard to the case of A-Z, as on Windows, and stored folded to
// lower case; a name is escaped into one folder name ("%2F" for "/", a leading
// "." as "%2E", ...), so no key path leaves its hive. Backslashes separate
// the names of a path.
//
// Hives: with PB_REGISTRY_ROOT set, HKEY_LOCAL_MACHINE is
// $PB_REGISTRY_ROOT/HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER
// $PB_REGISTRY_ROOT/HKEY_CURRENT_USER. Otherwise HKEY_LOCAL_MACHINE is
// /var/lib/pressbridge/registry and HKEY_CURRENT_USER
// $XDG_CONFIG_HOME/pressbridge/registry (or ~/.config/pressbridge/registry).
// Folders are made 0700, value files 0600. Every change of a key's values
// rewrites its file atomically (temporary file, fsync, rename) under a lock
// on the key's folder, so values survive a crash or a restart and
// concurrent writers do not lose each other's values.
#pragma once
#include <windef.h>
#include <winerror.h>

struct _SECURITY_ATTRIBUTES;

typedef LONG LSTATUS;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_RESERVED 0x00000000u
#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u

#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Results are Windows error codes: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND for a
// missing key or value; ERROR_MORE_DATA when the buffer is too small (the
// needed size is written to *dataSize, the buffer is left as it was);
// ERROR_ACCESS_DENIED for a key opened without the right or a store folder
// the process may not write; ERROR_INVALID_HANDLE for a key that is not open.
// Data is kept byte for byte as given (text values hold 32-bit wchar_t).
// RegCreateKeyExW ignores the class and the security attributes (a key's
// folder is always 0700) and keeps volatile keys like the others.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        struct _SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegCloseKey(HKEY key);

#define RegCreateKeyEx RegCreateKeyExW
#define RegOpenKeyEx RegOpenKeyExW
#define RegSetValueEx RegSetValueExW
#define RegQueryValueEx RegQueryValueExW
#define RegDeleteValue RegDeleteValueW
