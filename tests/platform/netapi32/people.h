// The four local accounts of the user-list tests: two people (the first in
// lpadmin), one that may not log in and a system account. Made with
// useradd as root; a test holds the "accounts" lock while they exist.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/advapi32/run_command.h"

namespace people {

struct account {
  std::string name;
  std::vector<std::string> options;
  bool person;  // offered as a user
};

class fixture {
 public:
  // Names end in the process id, so a crashed run leaves no clash.
  fixture() {
    const std::string tag = std::to_string(getpid());
    accounts = {{"pbadm" + tag, {"-s", "/bin/bash", "-G", "lpadmin"}, true},
                {"pbusr" + tag, {"-s", "/bin/bash"}, true},
                {"pbnol" + tag, {"-s", "/usr/sbin/nologin"}, false},
                {"pbsys" + tag, {"-r", "-s", "/bin/bash"}, false}};
    for (const account& a : accounts) {
      std::vector<std::string> args{"useradd", "-M", "-N"};
      args.insert(args.end(), a.options.begin(), a.options.end());
      args.push_back(a.name);
      int rc = -1;
      // Another test may hold the account database's lock for a moment.
      for (int i = 0; i < 20 && rc != 0; ++i) {
        if (i) usleep(100000);
        rc = runCommand(args);
      }
      made = made && rc == 0;
    }
  }
  ~fixture() {
    for (const account& a : accounts)
      for (int i = 0; i < 20 && runCommand({"userdel", a.name}) != 0; ++i) usleep(100000);
  }
  fixture(const fixture&) = delete;
  fixture& operator=(const fixture&) = delete;

  const std::string& admin() const { return accounts[0].name; }
  const std::string& user() const { return accounts[1].name; }

  std::vector<account> accounts;
  bool made = true;
};

}  // namespace people
