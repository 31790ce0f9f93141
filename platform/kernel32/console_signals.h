// The layer's signal thread, for the service dispatcher (advapi32).
#pragma once

// While set, SIGTERM calls hook on the signal thread instead of the console
// handlers; null restores them. The hook must only hand the signal on.
void pbSetTerminationSignalHook(void (*hook)());
