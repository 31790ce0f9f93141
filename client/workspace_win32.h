// The desktop program's workspace: the program folder and the user's own
// data folder "Pressbridge" under the local application data.
#pragma once
#include "core/object.h"
#include "core/ustring.h"

namespace pressbridge {

class workspace_win32 : public workspace {
 public:
  int applicationWillInitialize() override;
  int applicationDidInitialize() override { return needsInitialization; }
  void applicationWillTerminate() override {}
  ustring dataDirectory() override { return ustring(dataFolder.wide); }

  ustring programDirectory;
  ustring dataFolder;
};

}  // namespace pressbridge
