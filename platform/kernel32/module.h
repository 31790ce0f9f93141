// Where the program's own modules are.
#pragma once
#include <string>

namespace pb {
// The running program's folder in UTF-8, with its closing '/'; empty when
// it cannot be read.
std::string programFolder();
}  // namespace pb
