#include "advapi32/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pb {

bool writeWholeFile(const std::string& path, const std::string& text, mode_t mode, bool mustBeNew) {
  // A hidden name, so that nothing takes a left-over temporary for a file of its own.
  size_t slash = path.rfind('/');
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
            fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    // link() refuses to replace, so two creators cannot both win.
    ok = (mustBeNew ? link(temporary.c_str(), path.c_str()) : rename(temporary.c_str(), path.c_str())) == 0;
    error = errno;
  }
  if (!ok || mustBeNew) unlink(temporary.c_str());
  errno = error;
  return ok;
}

}  // namespace pb
