// Path helpers; '/' is the separator here ('\\' is accepted as one too).
#pragma once
#include <windef.h>

// Removes the last element and its separator; TRUE if something was removed.
BOOL PathRemoveFileSpecW(LPWSTR path);
BOOL PathFileExistsW(LPCWSTR path);
// Appends more to path (MAX_PATH characters) with one separator between.
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
#define PathRemoveFileSpec PathRemoveFileSpecW
#define PathFileExists PathFileExistsW
#define PathAppend PathAppendW
