// kernel32: console control handlers.
//
// SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP the closing of the console
// and SIGTERM the shutdown. A program that links this keeps those four
// signals blocked in every thread from its start and receives them on a
// thread of the layer, which calls the handlers there (never inside a signal
// handler), the last added first, until one returns TRUE. When none does,
// the signal ends the process as it would without handlers. Programs that
// this process starts should get an empty signal mask (posix_spawn with
// POSIX_SPAWN_SETSIGMASK).
#pragma once
#include <windef.h>

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);

// A null routine with add TRUE makes the process ignore Ctrl+C, with add
// FALSE restores it. Removing a routine that is not there fails with
// ERROR_INVALID_PARAMETER.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add);
