// Test support for files: a folder of the test's own, a file's whole text,
// wide paths.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace pbtest {

// A new folder "/tmp/pb-<name>-XXXXXX", removed with all it holds when the
// object goes.
class temporaryFolder {
 public:
  explicit temporaryFolder(const std::string& name) {
    std::string pattern = "/tmp/pb-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "mkdtemp " << pattern;
    }
  }
  ~temporaryFolder() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    if (error) ADD_FAILURE() << "removing " << path_ << ": " << error.message();
  }
  temporaryFolder(const temporaryFolder&) = delete;
  temporaryFolder& operator=(const temporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An ASCII path as the wide text the file calls take.
inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace pbtest
