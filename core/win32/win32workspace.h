// The service's workspace: the program folder and the data folder under the
// machine-wide application data, with the database taken over from the older
// per-user folder.
#pragma once
#include "core/object.h"
#include "core/ustring.h"

namespace pressbridge {

class workspace_impl : public workspace {
 public:
  workspace_impl();

  int applicationWillInitialize() override;
  int applicationDidInitialize() override;
  void applicationWillTerminate() override;
  ustring dataDirectory() override;

  // Moves "pressbridge.db" from the per-user folder into the data folder when
  // the data folder has none.
  void migrateDatabase();

  // Makes (or keeps) the service's own folder inside the temporary folder,
  // used while the data folder cannot be made.
  void useFallbackFolder(const wchar_t* temporary);

  ustring programDirectory;
  // The data folder (named apart from dataDirectory(), which returns a copy).
  ustring dataFolder;
  // The folder made by useFallbackFolder, empty when there is none.
  ustring fallbackFolder;
};

}  // namespace pressbridge
