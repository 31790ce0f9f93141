// The system's code includes <windows.h> as it would on Windows; here it
// gathers the layer's declarations.
#pragma once
#include <windef.h>
#include <winerror.h>
#include <winbase.h>
#include <winnls.h>
#include <securitybaseapi.h>
#include <winreg.h>
#include <winsvc.h>
#include <consoleapi.h>
#include <eventlog.h>
#include <wingdi.h>
#include <winspool.h>
#include <synchapi.h>
#include <winuser.h>
// Window drawing and named resources.
#include <libloaderapi.h>
#include <wingdi_paint.h>
