// Captures what the process writes to standard error, for log line checks.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class stderrCapture {
 public:
  stderrCapture() {
    char name[] = "/tmp/pb-stderr-XXXXXX";
    fd = mkstemp(name);
    path = name;
    fflush(stderr);
    saved = dup(2);
    dup2(fd, 2);
  }
  ~stderrCapture() { finish(); }
  stderrCapture(const stderrCapture&) = delete;
  stderrCapture& operator=(const stderrCapture&) = delete;

  // Restores standard error and gives what was written meanwhile.
  std::string finish() {
    if (saved >= 0) {
      fflush(stderr);
      dup2(saved, 2);
      close(saved);
      saved = -1;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      captured = text.str();
      close(fd);
      unlink(path.c_str());
    }
    return captured;
  }

 private:
  int fd, saved;
  std::string path, captured;
};
