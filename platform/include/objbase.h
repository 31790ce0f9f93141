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

