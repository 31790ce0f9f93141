// C runtime thread start. The returned value is a waitable thread HANDLE
// (signalled when the thread ends), to be released with CloseHandle.
#pragma once
#include <windef.h>

typedef unsigned(__stdcall* _beginthreadex_proc_type)(void*);

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argList,
                         unsigned initFlag, unsigned* threadId);
// Ends the calling thread (which must have been started by _beginthreadex)
// with the given exit code.
[[noreturn]] void _endthreadex(unsigned exitCode);
