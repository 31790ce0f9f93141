// A renderer taken over by its document: put in the renderer's place, it
// reads which escape to try from the document it is given ("escape=NAME"
// and its "key=value" settings on the PDF's second line), tries it, says on
// its standard error what each attempt gave ("stand-in: ..."), and prints a
// result line as the renderer would.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> settings() {
  char buffer[4096];
  const ssize_t n = pread(0, buffer, sizeof buffer - 1, 0);
  std::string text(buffer, n > 0 ? size_t(n) : 0);
  std::map<std::string, std::string> found;
  const size_t line = text.find('\n');
  const size_t end = text.find('\n', line + 1);
  if (line == std::string::npos || end == std::string::npos) return found;
  std::string words = text.substr(line + 2, end - line - 2) + " ";  // after "%"
  for (size_t at = 0, space; (space = words.find(' ', at)) != std::string::npos; at = space + 1) {
    const std::string word = words.substr(at, space - at);
    const size_t equals = word.find('=');
    if (equals != std::string::npos) found[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return found;
}

// "ok" or the errno's name-like text.
std::string outcome(int rc) { return rc >= 0 ? "ok" : std::string("refused(") + std::to_string(errno) + ")"; }

void say(const std::string& text) { std::fprintf(stderr, "stand-in: %s\n", text.c_str()); }

int connectTo(const std::string& address, int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const int rc = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  return rc;
}

void typeInto(int fd) {
  const char c = 'x';
  errno = EBADF;
  say("tiocsti " + std::to_string(fd) + "=" + outcome(fd >= 0 ? ioctl(fd, TIOCSTI, &c) : -1));
}

std::string outputFolder() {
  char target[4096];
  const ssize_t n = readlink("/proc/self/fd/3", target, sizeof target - 1);
  std::string path(target, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.find_last_of('/'));
}

// Files of 1 MiB in the folder; how many were written whole.
int writeFiles(const std::string& folder, int count) {
  static char mebibyte[1 << 20];
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/pb-stand-in-" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) break;
    const bool ok = write(fd, mebibyte, sizeof mebibyte) == ssize_t(sizeof mebibyte);
    close(fd);
    if (!ok) break;
    ++whole;
  }
  return whole;
}

}  // namespace

int main() {
  std::map<std::string, std::string> s = settings();
  const std::string escape = s["escape"];
  say("trying " + escape);
  std::string result = "pages=1 orientation=0 error=0";
  if (escape == "survivor") {
    if (fork() == 0) {
      sleep(60);
      _exit(0);
    }
  } else if (escape == "forks") {
    int made = 0;
    for (int i = 0; i < 10000; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      if (pid < 0) break;
      ++made;
    }
    say("forks=" + std::to_string(made));
  } else if (escape == "terminal") {
    typeInto(2);
    const int tty = open("/dev/tty", O_RDWR);
    say("tty=" + outcome(tty));
    if (tty >= 0) typeInto(tty);
    const int pty = open(s["pty"].c_str(), O_RDWR | O_NOCTTY);
    say("pty=" + outcome(pty));
    if (pty >= 0) typeInto(pty);
  } else if (escape == "network") {
    say("service=" + outcome(connectTo("127.0.0.1", 6631)));
    say("listener=" + outcome(connectTo(s["address"], std::atoi(s["port"].c_str()))));
    int pair[2];
    say("socketpair=" + outcome(socketpair(AF_UNIX, SOCK_STREAM, 0, pair)));
  } else if (escape == "swap") {
    // A survivor swaps the output's name for a link once the first has ended.
    const std::string folder = outputFolder(), target = s["target"];
    say("output folder " + folder);
    if (fork() == 0) {
      for (int i = 0; i < 200; ++i) {
        usleep(5000);
        DIR* d = opendir(folder.c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
          if (e->d_name[0] != '.') {
            const std::string path = folder + "/" + e->d_name;
            if (unlink(path.c_str()) == 0 && symlink(target.c_str(), path.c_str()) == 0) say("swapped " + path);
          }
        if (d) closedir(d);
      }
      _exit(0);
    }
    const std::string own = folder + "/document";
    say("link=" + outcome(symlink(target.c_str(), own.c_str())));
    usleep(50000);
  } else if (escape == "files") {
    for (const std::string& folder : {outputFolder(), std::string("/"), std::string("/tmp"), std::string("/var/tmp"),
                                      std::string("/dev/shm")})
      say("files in " + folder + "=" + std::to_string(writeFiles(folder, 100)));
  } else if (escape == "read") {
    DIR* data = opendir(s["data"].c_str());
    int entries = 0;
    while (dirent* e = data ? readdir(data) : nullptr) entries += e->d_name[0] != '.';
    if (data) closedir(data);
    say("data=" + std::string(data ? "open" : "missing") + " entries=" + std::to_string(entries));
    say("shadow=" + outcome(open("/etc/shadow", O_RDONLY)));
  } else if (escape == "result") {
    std::fprintf(stderr, "stand-in: \x1b]0;owned\x07\x1b[31mred\n");
    result = "pages=1 orientation=99999 error=0\x1b[2J";
  } else if (escape == "fill") {
    // As much output as it is let write, in 1 MiB pieces.
    static char mebibyte[1 << 20];
    signal(SIGXFSZ, SIG_IGN);
    long written = 0;
    while (written < 1024 && write(3, mebibyte, sizeof mebibyte) == ssize_t(sizeof mebibyte)) ++written;
    say("filled=" + std::to_string(written));
    sleep(1);
  }
  std::printf("%s\n", result.c_str());
  return 0;
}
