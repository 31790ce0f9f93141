// Local accounts a test makes for itself (useradd, as root), and a child
// process that runs as one of them.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "platform/advapi32/run_command.h"

namespace accounts {

// Makes the account, without a home, in the extra groups given (comma
// separated; empty for none). True when it was made.
inline bool make(const std::string& name, const std::string& groups = "") {
  std::vector<std::string> args{"useradd", "-M", "-N", "-s", "/bin/bash"};
  if (!groups.empty()) args.insert(args.end(), {"-G", groups});
  args.push_back(name);
  int rc = -1;
  // Another test may hold the account database's lock for a moment.
  for (int i = 0; i < 20 && rc != 0; ++i) {
    if (i) usleep(100000);
    rc = runCommand(args);
  }
  return rc == 0;
}

inline void remove(const std::string& name) {
  if (!name.empty())
    for (int i = 0; i < 20 && runCommand({"userdel", name}) != 0; ++i) usleep(100000);
}

// In a child process: becomes the account (its groups too). False when it
// could not.
inline bool become(const std::string& name) {
  passwd* who = getpwnam(name.c_str());
  return who != nullptr && initgroups(name.c_str(), who->pw_gid) == 0 && setgid(who->pw_gid) == 0 &&
         setuid(who->pw_uid) == 0;
}

inline long long uidOf(const std::string& name) {
  passwd* who = getpwnam(name.c_str());
  return who ? static_cast<long long>(who->pw_uid) : -1;
}

}  // namespace accounts
