// Atoms of this process. The broadcast carries an atom's text to the other
// process, which adds it to its own table.
#include <windows.h>

#include <cwctype>
#include <map>
#include <mutex>
#include <string>

namespace {

// Keeps a process-wide table from 16-bit atoms to counted texts. Adding a text that matches a
// stored one, ignoring case, raises its count and returns the same atom; otherwise the lowest free
// number from 0xC000 up is taken. Deleting lowers the count and frees the number at zero. Each
// public call holds the one mutex while it touches the table.
struct entry {
  std::wstring text;
  int count;
};

std::mutex lock;
std::map<ATOM, entry> atoms;

bool sameText(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  // Both must end together, so a text that is only the start of the other does not match.
  return i == a.size() && b[i] == 0;
}

}  // namespace

ATOM GlobalFindAtomW(LPCWSTR text) {
  if (!text || !*text) return 0;
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [atom, e] : atoms)
    if (sameText(e.text, text)) return atom;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

ATOM GlobalAddAtomW(LPCWSTR text) {
  if (!text || !*text || wcslen(text) > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [atom, e] : atoms)
    if (sameText(e.text, text)) {
      ++e.count;
      return atom;
    }
  // Wider than ATOM on purpose: a 16-bit counter would wrap from 0xFFFF to 0 and the loop would
  // never end.
  for (unsigned candidate = 0xC000; candidate <= 0xFFFF; ++candidate) {
    if (atoms.count(static_cast<ATOM>(candidate))) continue;
    atoms[static_cast<ATOM>(candidate)] = entry{text, 1};
    return static_cast<ATOM>(candidate);
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

ATOM GlobalDeleteAtom(ATOM atom) {
  std::lock_guard<std::mutex> hold(lock);
  auto found = atoms.find(atom);
  if (found == atoms.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return atom;
  }
  if (--found->second.count == 0) atoms.erase(found);
  return 0;
}

UINT GlobalGetAtomNameW(ATOM atom, LPWSTR buffer, int size) {
  std::lock_guard<std::mutex> hold(lock);
  auto found = atoms.find(atom);
  if (found == atoms.end() || !buffer || size <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // One place is kept for the terminator: with a size of 4, "hello" is cut to "hel" and 3 is
  // returned.
  size_t n = std::min<size_t>(found->second.text.size(), static_cast<size_t>(size - 1));
  found->second.text.copy(buffer, n);
  buffer[n] = 0;
  return static_cast<UINT>(n);
}
