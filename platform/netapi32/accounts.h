// Which passwd entries are people: the uid range of login.defs and the
// login shells of /etc/shells, read afresh for every enumeration.
#pragma once
#include <sys/types.h>
#include <set>
#include <string>

namespace pb::net {

struct uidRange {
  uid_t first = 1000;
  uid_t last = 60000;
};

// UID_MIN and UID_MAX of a login.defs file; the defaults where missing.
uidRange readUidRange(const char* path);
// The shells listed in a shells file, without comments and blanks.
std::set<std::string> readShells(const char* path);
// A shell that may log in: listed, and neither nologin nor false.
bool isLoginShell(const std::string& shell, const std::set<std::string>& shells);

}  // namespace pb::net
