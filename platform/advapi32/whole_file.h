// Small files that another program reads (systemd units, PAM services):
// written whole under a temporary name beside them, then moved into place,
// so that a reader sees the old file or the new one, never a part of it.
#pragma once
#include <sys/types.h>

#include <string>

namespace pb {

// With mustBeNew a file that is already there is left alone (errno EEXIST).
// False with errno set when the file could not be written.
bool writeWholeFile(const std::string& path, const std::string& text, mode_t mode, bool mustBeNew);

}  // namespace pb
