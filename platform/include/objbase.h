// GUIDs.
#pragma once
#include <windef.h>

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);


// The task allocator: blocks handed across the interfaces (item identifiers).
LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);
