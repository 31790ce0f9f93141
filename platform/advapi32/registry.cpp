// The registry as a file store: a folder per key, its values in the text
// file ".values" of that folder (layout described in winreg.h).
#include <windows.h>
#include <winreg.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kernel32/text.h"

namespace {

// Each call turns a hive or handle plus subkey into a folder path, checks the rights kept with the
// handle, then reads or rewrites that folder's whole value file. Nothing is cached: a handle holds
// only a path and rights, and every query parses the file again. Queries take no file lock,
// because a rename swaps in a finished file; changes read, edit and write back inside
// changeValues, under one lock. The set of open handles is the shared state in memory, guarded by
// keysLock, and hives are never in it.
constexpr const char* kValuesFile = ".values";
constexpr const char* kHeader = "# pressbridge registry key: \"name\" TYPE data, one value a line\n";
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// Holds a path, not a descriptor, so a folder removed while the key is open is noticed at the next
// use. The rights have already been through normalizeAccess.
struct Key {
  std::string dir;
  REGSAM access;
};

// A handle is the Key's own address. It is looked up in this set, under the lock, before it is
// dereferenced, so a closed handle is refused instead of followed.
std::mutex keysLock;
std::unordered_set<Key*> openKeys;

// The data is the caller's bytes unchanged, including a terminating zero if the caller counted it.
// An empty name is the key's default value.
struct Value {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// ENOTDIR counts as "not found" because a plain file in the middle of a path means that no such
// key exists.
LSTATUS fromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// --- text ----------------------------------------------------------------

bool validCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decodes one UTF-8 sequence at s[i]; false when it is malformed.
bool nextUtf8(const std::string& s, size_t& i, uint32_t& c) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the number of continuation bytes; a continuation byte in the
  // lead position yields -1.
  int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (extra < 0 || i + extra >= s.size()) return false;
  // The mask keeps the lead byte's payload bits. For C3 A9, extra is 1 and the mask 0x1F, leaving
  // 3; then (3 << 6) | 0x29 is 0xE9.
  c = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  // Refuses overlong forms: C0 80 decodes to 0, which is below the 0x80 that two bytes must reach.
  static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (c < least[extra] || !validCodePoint(c)) return false;
  i += extra + 1;
  return true;
}

// Folds ASCII only, whatever the locale. Folder names on disk are built with it, so a different
// folding would no longer find keys already stored.
wchar_t foldCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool sameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

// A quoted text of code points: backslash escapes for the quote, the
// backslash and control characters, UTF-8 for the rest.
bool quote(const wchar_t* text, size_t count, std::string& out) {
  // On failure, out keeps the part already appended, so a caller that wants to fall back must
  // quote into a string of its own.
  out += '"';
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (!validCodePoint(c)) return false;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // No raw line break may reach the file, since readValues splits it at newlines. The less
        // common control characters take two hex digits: 0x1B becomes \x1B.
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += pb::toUtf8(&text[i], 1);
        }
    }
  }
  out += '"';
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at line[i] (the opening quote).
bool unquote(const std::string& line, size_t& i, std::wstring& out) {
  // On success i stands just past the closing quote, so the caller can check what follows. On
  // failure both i and out may have moved on.
  if (i >= line.size() || line[i] != '"') return false;
  ++i;
  while (i < line.size()) {
    char ch = line[i];
    if (ch == '"') {
      ++i;
      return true;
    }
    if (ch == '\\') {
      if (++i >= line.size()) return false;
      char e = line[i++];
      switch (e) {
        case '"': out += L'"'; break;
        case '\\': out += L'\\'; break;
        case '0': out += L'\0'; break;
        case 'n': out += L'\n'; break;
        case 'r': out += L'\r'; break;
        case 't': out += L'\t'; break;
        case 'x': {
          // i is already past the "x" here, and exactly two digits must follow.
          if (i + 2 > line.size()) return false;
          int h = hexDigit(line[i]), l = hexDigit(line[i + 1]);
          if (h < 0 || l < 0) return false;
          out += static_cast<wchar_t>(h * 16 + l);
          i += 2;
          break;
        }
        default:
          return false;
      }
      continue;
    }
    uint32_t c;
    if (!nextUtf8(line, i, c)) return false;
    out += static_cast<wchar_t>(c);
  }
  return false;
}

// --- value file ------------------------------------------------------------

struct TypeName {
  DWORD type;
  const char* name;
};
// These names are written into the files and matched when reading, so renaming one makes existing
// lines unreadable. A type not listed is stored as its decimal number.
const TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},       {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},         {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

bool isTextType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ || t == REG_LINK; }

// Empty data gives a bare "hex:", which parseLine reads back as empty.
void appendHex(std::string& out, const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  out += "hex:";
  for (BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

// Picks the most readable notation that can restore the exact bytes: quoted text, then a number,
// then hex, which takes whatever the other two can't.
bool formatValue(const Value& v, std::string& out) {
  if (!quote(v.name.data(), v.name.size(), out)) return false;
  out += ' ';
  const char* typeName = nullptr;
  for (const TypeName& t : kTypeNames)
    if (t.type == v.type) typeName = t.name;
  if (typeName)
    out += typeName;
  else
    out += std::to_string(v.type);
  out += ' ';

  // Text with a partial last character, such as 5 bytes where wchar_t has 4, would lose bytes when
  // quoted, so it goes to hex.
  if (isTextType(v.type) && v.data.size() % sizeof(wchar_t) == 0) {
    std::wstring text(v.data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), v.data.data(), v.data.size());
    // Quoted apart from out, so that text with an invalid code point leaves no half-written field
    // before the hex form.
    std::string quoted;
    if (quote(text.data(), text.size(), quoted)) {
      out += quoted;
      out += '\n';
      return true;
    }
  }
  if ((v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8)) {
    unsigned long long n = 0;
    // Walks from the last byte to the first because the data is little-endian: 2A 01 00 00 becomes
    // 0x0000012a.
    for (size_t i = v.data.size(); i-- > 0;) n = (n << 8) | v.data[i];
    char buf[24];
    std::snprintf(buf, sizeof buf, v.data.size() == 4 ? "0x%08llx" : "0x%016llx", n);
    out += buf;
    out += '\n';
    return true;
  }
  appendHex(out, v.data);
  out += '\n';
  return true;
}

// The inverse of formatValue, and just as strict about the single blanks between fields. The value
// passed in must be empty, because name and data are appended to.
bool parseLine(const std::string& line, Value& v) {
  size_t i = 0;
  if (!unquote(line, i, v.name)) return false;
  if (i >= line.size() || line[i] != ' ') return false;
  size_t typeEnd = line.find(' ', ++i);
  if (typeEnd == std::string::npos) return false;
  std::string typeName = line.substr(i, typeEnd - i);
  bool known = false;
  for (const TypeName& t : kTypeNames)
    if (typeName == t.name) {
      v.type = t.type;
      known = true;
    }
  if (!known) {
    // Ten digits are enough for the largest DWORD, 4294967295, and keep strtoull far from
    // overflow; the check below refuses ten-digit numbers above it.
    if (typeName.empty() || typeName.find_first_not_of("0123456789") != std::string::npos || typeName.size() > 10)
      return false;
    unsigned long long n = std::strtoull(typeName.c_str(), nullptr, 10);
    if (n > 0xFFFFFFFFull) return false;
    v.type = static_cast<DWORD>(n);
  }
  i = typeEnd + 1;
  // The notation is recognized by how the data begins, not by the type, so hex is accepted for a
  // text or number type too.
  if (i < line.size() && line[i] == '"') {
    std::wstring text;
    if (!unquote(line, i, text) || i != line.size()) return false;
    v.data.resize(text.size() * sizeof(wchar_t));
    if (!text.empty()) std::memcpy(v.data.data(), text.data(), v.data.size());
    return true;
  }
  // The type sets the width, and the digits must fill it: 8 for REG_DWORD, 16 for REG_QWORD. With
  // no data left, i equals the line's length, which compare allows, and the line is refused at the
  // end.
  if (line.compare(i, 2, "0x") == 0) {
    size_t width = v.type == REG_DWORD ? 4 : v.type == REG_QWORD ? 8 : 0;
    std::string digits = line.substr(i + 2);
    if (width == 0 || digits.size() != width * 2) return false;
    unsigned long long n = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) return false;
      n = (n << 4) | static_cast<unsigned>(d);
    }
    // Low byte first, mirroring formatValue: 0x0000012a gives 2A 01 00 00.
    for (size_t k = 0; k < width; ++k) v.data.push_back(static_cast<BYTE>(n >> (8 * k)));
    return true;
  }
  if (line.compare(i, 4, "hex:") == 0) {
    i += 4;
    if ((line.size() - i) % 2 != 0) return false;
    for (; i < line.size(); i += 2) {
      int h = hexDigit(line[i]), l = hexDigit(line[i + 1]);
      if (h < 0 || l < 0) return false;
      v.data.push_back(static_cast<BYTE>(h * 16 + l));
    }
    return true;
  }
  return false;
}

bool dirExists(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a key's values. A key without a value file has no values.
LSTATUS readValues(const std::string& dir, std::vector<Value>& values) {
  std::string path = dir + "/" + kValuesFile;
  // A symbolic link in place of the value file is not followed; the open fails instead.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    // ENOENT means either no value file or no folder at all; only the second is a deleted key.
    if (e == ENOENT) return dirExists(dir) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    return fromErrno(e);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return fromErrno(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    Value v;
    // One bad line fails the whole read. changeValues then writes nothing, so a damaged file is
    // not replaced by the few values that could be parsed.
    if (!parseLine(line, v)) return ERROR_REGISTRY_CORRUPT;
    values.push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

// Replaces the value file: a temporary file in the same folder, flushed to
// disk, renamed over the old one, and the folder flushed.
LSTATUS writeValues(int dirFd, const std::vector<Value>& values) {
  // All values are formatted before a file is made, so a name that cannot be quoted fails with the
  // disk untouched.
  std::string text = kHeader;
  for (const Value& v : values)
    if (!formatValue(v, text)) return ERROR_INVALID_PARAMETER;

  char tmpName[64];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    static std::atomic<unsigned> counter{0};
    // keyFolders escapes a leading dot, so no key's folder can have this name. O_EXCL refuses a
    // leftover file of the same name, and the loop tries the next number.
    std::snprintf(tmpName, sizeof tmpName, ".values.%d.%u", static_cast<int>(getpid()), counter++);
    fd = openat(dirFd, tmpName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fromErrno(errno);
  }
  if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
  // Callers pass errno as the argument, which saves it before close and unlinkat can change it.
  auto fail = [&](int e) {
    close(fd);
    unlinkat(dirFd, tmpName, 0);
    return fromErrno(e);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail(errno);
  // Does not use fail, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlinkat(dirFd, tmpName, 0);
    return fromErrno(e);
  }
  if (renameat(dirFd, tmpName, dirFd, kValuesFile) != 0) {
    int e = errno;
    unlinkat(dirFd, tmpName, 0);
    return fromErrno(e);
  }
  // The result is ignored: the new file is already in place, and an error here would report a
  // change that readers can see as failed.
  fsync(dirFd);
  return ERROR_SUCCESS;
}

// Runs a change of a key's values under an exclusive lock on its folder, so
// writers in this and other processes take turns.
template <typename Change>
LSTATUS changeValues(const std::string& dir, Change change) {
  // The lock is on the folder because each write replaces the value file; a lock on the old file
  // would not hold off a writer that opens the new one. Every call opens its own descriptor, so
  // threads of one process exclude each other too.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : fromErrno(errno);
  while (flock(dirFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      close(dirFd);
      return fromErrno(e);
    }
  }
  // Read only once the lock is held, or a change made by another writer in between would be lost.
  std::vector<Value> values;
  LSTATUS rc = readValues(dir, values);
  bool write = false;
  // The change sets write to have its edits saved; if it returns an error or leaves write false,
  // the file stays as it was.
  if (rc == ERROR_SUCCESS) rc = change(values, write);
  if (rc == ERROR_SUCCESS && write) rc = writeValues(dirFd, values);
  close(dirFd);  // releases the lock
  return rc;
}

// --- keys ------------------------------------------------------------------

std::string homeFolder() {
  // HOME wins over the account database, and "/" is the last resort.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "/";
}

// The folder of a hive, from the environment at the time of the call.
bool hiveFolder(HKEY hive, std::string& dir) {
  // Also serves as the test for whether a handle is a hive: false leaves dir untouched, and some
  // callers use only the answer.
  const char* root = std::getenv("PB_REGISTRY_ROOT");
  if (hive == HKEY_LOCAL_MACHINE) {
    dir = (root && *root) ? std::string(root) + "/HKEY_LOCAL_MACHINE" : "/var/lib/pressbridge/registry";
    return true;
  }
  if (hive == HKEY_CURRENT_USER) {
    if (root && *root) {
      dir = std::string(root) + "/HKEY_CURRENT_USER";
    } else {
      const char* config = std::getenv("XDG_CONFIG_HOME");
      // A relative XDG_CONFIG_HOME is ignored. With HOME=/srv/app and neither variable set, the
      // hive is /srv/app/.config/pressbridge/registry.
      dir = (config && *config == '/') ? std::string(config) : homeFolder() + "/.config";
      dir += "/pressbridge/registry";
    }
    return true;
  }
  return false;
}

// Generic rights are widened to registry rights first; the final mask then drops the generic bits
// and anything else outside KEY_ALL_ACCESS.
REGSAM normalizeAccess(REGSAM access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  if (access & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  return access & KEY_ALL_ACCESS;
}

// The folder and rights of an open key or a hive.
LSTATUS resolve(HKEY key, std::string& dir, REGSAM& access) {
  // A hive carries all rights here, so the file system's permissions decide what works.
  if (hiveFolder(key, dir)) {
    access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(keysLock);
  Key* k = reinterpret_cast<Key*>(key);
  if (!key || !openKeys.count(k)) return ERROR_INVALID_HANDLE;
  // Copied out under the lock, since another thread may close and delete the key as soon as it is
  // released.
  dir = k->dir;
  access = k->access;
  return ERROR_SUCCESS;
}

// Splits a key path at its backslashes into folder names: A-Z folded, UTF-8,
// and escaped so that a name is always one plain folder name of the store.
LSTATUS keyFolders(LPCWSTR subKey, std::vector<std::string>& names) {
  if (!subKey) return ERROR_SUCCESS;
  if (subKey[0] == L'\\') return ERROR_BAD_PATHNAME;
  std::wstring name;
  for (const wchar_t* p = subKey;; ++p) {
    if (*p != L'\\' && *p != L'\0') {
      name += foldCase(*p);
      continue;
    }
    if (!name.empty()) {
      if (name.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
      for (wchar_t c : name)
        if (!validCodePoint(static_cast<uint32_t>(c))) return ERROR_INVALID_PARAMETER;
      std::string utf8 = pb::toUtf8(name), escaped;
      for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        // Escaping "%" keeps the mapping unambiguous, "/" would otherwise start another folder,
        // and a leading dot could name the parent folder or the value file: ".values" becomes
        // "%2Evalues" and ".." becomes "%2E.".
        if (b == '%' || b == '/' || b < 0x20 || b == 0x7F || (i == 0 && b == '.')) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", b);
          escaped += buf;
        } else {
          escaped += static_cast<char>(b);
        }
      }
      // Escapes and UTF-8 lengthen a name, so bytes are checked as well as characters: 100 percent
      // signs become 300 bytes and are refused.
      if (escaped.size() > 255) return ERROR_INVALID_PARAMETER;
      names.push_back(std::move(escaped));
      name.clear();
    }
    if (*p == L'\0') break;
  }
  return ERROR_SUCCESS;
}

// Makes a folder and the folders above it, each 0700.
LSTATUS makeFolders(const std::string& path, bool* created) {
  // Recurses upward until a folder exists, then creates downward. created reports only on the last
  // folder, and stays false when it was there already.
  if (created) *created = false;
  if (dirExists(path)) return ERROR_SUCCESS;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    LSTATUS rc = makeFolders(path.substr(0, slash), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    // Another process may have made the folder since the check, which counts as success without
    // creating. Something other than a folder in that place is an error.
    if (errno == EEXIST && dirExists(path)) return ERROR_SUCCESS;
    return errno == EEXIST ? ERROR_ACCESS_DENIED : fromErrno(errno);
  }
  if (slash != std::string::npos) {
    int parent = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      fsync(parent);
      close(parent);
    }
  }
  if (created) *created = true;
  return ERROR_SUCCESS;
}

// Whether the process may use the folder as the rights ask.
LSTATUS checkFolderAccess(const std::string& dir, REGSAM access) {
  // Search permission is needed to reach anything inside. Setting a value needs a writable folder,
  // not just a writable file, because the new file is created there and renamed.
  int mode = X_OK;
  if (access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS)) mode |= R_OK;
  if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) mode |= W_OK;
  if (faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) != 0) return fromErrno(errno);
  return ERROR_SUCCESS;
}

// The key lives until RegCloseKey removes it from the set and deletes it.
HKEY newKey(std::string dir, REGSAM access) {
  Key* k = new Key{std::move(dir), access};
  std::lock_guard<std::mutex> guard(keysLock);
  openKeys.insert(k);
  return reinterpret_cast<HKEY>(k);
}

// The folder of a subkey of an open key or a hive, and that key's rights.
LSTATUS subKeyFolder(HKEY key, LPCWSTR subKey, std::string& dir, REGSAM& parentAccess) {
  LSTATUS rc = resolve(key, dir, parentAccess);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> names;
  rc = keyFolders(subKey, names);
  if (rc != ERROR_SUCCESS) return rc;
  // Each name is already escaped, so every one adds exactly one level below the parent.
  for (const std::string& n : names) dir += "/" + n;
  return ERROR_SUCCESS;
}

// A handle on the key's folder with the rights asked for, when the process has them.
LSTATUS openFolder(const std::string& dir, REGSAM access, PHKEY result) {
  access = normalizeAccess(access);
  LSTATUS rc = checkFolderAccess(dir, access);
  if (rc != ERROR_SUCCESS) return rc;
  *result = newKey(dir, access);
  return ERROR_SUCCESS;
}

LSTATUS findValueName(LPCWSTR valueName, std::wstring& name) {
  name = valueName ? valueName : L"";
  return name.size() > kMaxValueName ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The folder of an open key or a hive whose rights include the needed one.
LSTATUS keyFolder(HKEY key, REGSAM needed, std::string& dir) {
  REGSAM access;
  LSTATUS rc = resolve(key, dir, access);
  if (rc != ERROR_SUCCESS) return rc;
  // Any shared bit is enough, so pass a single right; a combined mask would succeed with just one
  // of its rights.
  return (access & needed) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The same, and the name of one of its values.
LSTATUS keyValue(HKEY key, REGSAM needed, LPCWSTR valueName, std::string& dir, std::wstring& name) {
  LSTATUS rc = keyFolder(key, needed, dir);
  if (rc != ERROR_SUCCESS) return rc;
  return findValueName(valueName, name);
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        struct _SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  // A volatile key is accepted and stored on disk like any other.
  if (options & ~(REG_OPTION_VOLATILE | 0x4u /* backup/restore */)) return ERROR_INVALID_PARAMETER;
  std::string dir;
  REGSAM parentAccess;
  LSTATUS rc = subKeyFolder(key, subKey, dir, parentAccess);
  if (rc != ERROR_SUCCESS) return rc;

  bool created = false;
  if (!dirExists(dir)) {
    // The parent's create right matters only when the folder is missing; an existing key opens
    // without it.
    if (!(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    rc = makeFolders(dir, &created);
    if (rc != ERROR_SUCCESS) return rc;
  }
  rc = openFolder(dir, access, result);
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  std::string dir;
  REGSAM parentAccess;
  LSTATUS rc = subKeyFolder(key, subKey, dir, parentAccess);
  if (rc != ERROR_SUCCESS) return rc;
  struct stat st;
  // Uses stat directly to keep errno, so a folder that cannot be reached is reported as access
  // denied, not as missing.
  if (stat(dir.c_str(), &st) != 0) return fromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return openFolder(dir, access, result);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  std::string dir;
  LSTATUS rc = keyFolder(key, KEY_SET_VALUE, dir);
  if (rc != ERROR_SUCCESS) return rc;
  // A null pointer with size 0 is valid and stores an empty value.
  if (!data && dataSize > 0) return ERROR_NOACCESS;
  std::wstring name;
  rc = findValueName(valueName, name);
  if (rc != ERROR_SUCCESS) return rc;
  std::string hive;
  // A hive can be used without being created first, so its folder is made on demand. An open key's
  // folder is not, so writing to a deleted key fails instead of bringing it back.
  if (hiveFolder(key, hive)) {
    rc = makeFolders(dir, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return changeValues(dir, [&](std::vector<Value>& values, bool& write) -> LSTATUS {
    Value* slot = nullptr;
    // An existing value keeps its place and the spelling of its name; only type and data are
    // replaced.
    for (Value& v : values)
      if (sameName(v.name, name)) slot = &v;
    if (!slot) {
      values.push_back(Value{name, type, {}});
      slot = &values.back();
    }
    slot->type = type;
    slot->data.assign(data, data + dataSize);
    write = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  std::string dir;
  std::wstring name;
  LSTATUS rc = keyValue(key, KEY_QUERY_VALUE, valueName, dir, name);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<Value> values;
  rc = readValues(dir, values);
  if (rc != ERROR_SUCCESS) return rc;
  for (const Value& v : values) {
    if (!sameName(v.name, name)) continue;
    if (type) *type = v.type;
    DWORD size = static_cast<DWORD>(v.data.size());
    // A call without a buffer asks for the size; with dataSize null too, it only tests that the
    // value exists.
    if (!data) {
      if (dataSize) *dataSize = size;
      return ERROR_SUCCESS;
    }
    // Nothing is copied in part: for a 12-byte value and an 8-byte buffer the caller gets size 12
    // and ERROR_MORE_DATA, with the type already set.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, v.data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  std::string dir;
  std::wstring name;
  LSTATUS rc = keyValue(key, KEY_SET_VALUE, valueName, dir, name);
  if (rc != ERROR_SUCCESS) return rc;
  // A hive whose folder was never made simply has no such value, while an open key without a
  // folder has been deleted.
  if (!dirExists(dir)) return hiveFolder(key, dir) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  return changeValues(dir, [&](std::vector<Value>& values, bool& write) -> LSTATUS {
    size_t before = values.size();
    std::erase_if(values, [&](const Value& v) { return sameName(v.name, name); });
    // Returning before write is set spares rewriting the file when nothing matched.
    if (values.size() == before) return ERROR_FILE_NOT_FOUND;
    write = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY key) {
  std::string unused;
  // Hive handles are constants with nothing to free, so closing one succeeds and it stays usable.
  if (hiveFolder(key, unused)) return ERROR_SUCCESS;
  Key* k = reinterpret_cast<Key*>(key);
  {
    std::lock_guard<std::mutex> guard(keysLock);
    // Erasing under the lock lets only one of two simultaneous closes succeed, so the key is
    // deleted once. The delete can follow outside the lock because resolve hands out copies, not
    // the pointer.
    if (!key || openKeys.erase(k) == 0) return ERROR_INVALID_HANDLE;
  }
  delete k;
  return ERROR_SUCCESS;
}
