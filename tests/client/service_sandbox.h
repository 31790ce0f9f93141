// The real service for the desktop tests: started once per test program in
// a sandbox of its own, the desktop's per-user folders beside it.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "client/CPressbridgeApp.h"
#include "integration/service_process.h"

namespace desktoptest {

// The desktop's per-user folders beside the service's sandbox, and the
// application set up over them.
inline void desktopBeside(const integration::serviceProcess& service) {
  const std::string root = service.box.root.string();
  setenv("PB_LOCAL_APPDATA", (root + "/desktop-local").c_str(), 1);
  setenv("PB_REGISTRY_ROOT", (root + "/desktop-registry").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/tmp").c_str(), 1);
  chmod((root + "/tmp").c_str(), 0700);
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  AfxWinInit(1, argv);
}

// Starts the service without a print server; false when it did not start.
inline bool startServiceAndDesktop(integration::serviceProcess*& service) {
  service = new integration::serviceProcess({"CUPS_SERVER=/nonexistent/pb-no-print-server.sock"});
  const bool started = service->start();
  desktopBeside(*service);
  theApp.SetRegistryKey(L"Vantrell Software");
  return started;
}

}  // namespace desktoptest
