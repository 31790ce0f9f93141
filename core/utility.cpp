/*
 * Gathers helpers for bounded formatting, computer and account names, checksums, UUID text and
 * base64. A UUID comes from the system's GUID generator, or, when that fails, from the performance
 * counter mixed through the CRC-32. The computer's name and the CRC table are worked out at first
 * use and kept in function-local statics.
 */
#include "core/utility.h"

#include <objbase.h>
#include <windows.h>
#include <lm.h>

#include <cstdio>

namespace pressbridge {

int vformat(char* buffer, size_t size, const char* format, va_list arguments) {
  int result = vsnprintf(buffer, size, format, arguments);
  if (size > 0) buffer[size - 1] = '\0';
  return result;
}

int format(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = vformat(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}

ustring hostName() {
  // Read once per process, so a later rename is not noticed. The call takes `size` as capacity and
  // returns the length without the null.
  static const std::wstring name = [] {
    wchar_t buffer[256];
    DWORD size = 256;
    if (!GetComputerNameW(buffer, &size)) return std::wstring(L"localhost");
    return std::wstring(buffer, size);
  }();
  return ustring(name);
}

std::string localHostName() {
  std::string name = hostName().utf8();
  // Keeps the first label only: "desk.lan" becomes "desk.local". Without a dot, find gives npos
  // and the whole name stays.
  name = name.substr(0, name.find('.'));
  if (name.empty() || name == "localhost") return "localhost";
  return name + ".local";
}

const uint32_t* crc32Table() {
  static const struct table {
    uint32_t entries[256];
    table() {
      for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Works low bit first, as the table lookup in crc32 expects. Entry 128 shifts down to 1 in
        // seven steps, and the eighth turns it into 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        entries[n] = c;
      }
    }
  } crc;
  return crc.entries;
}

uint32_t crc32(const void* data, size_t length) {
  const uint32_t* table = crc32Table();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::string counterUUID(uint64_t counter, uint32_t tickCount) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(counter >> (8 * i));
  uint32_t c = crc32(bytes, sizeof bytes);
  char text[64];
  // Masks, shifts and casts hold each field to its printed width, so the text is always 32 digits
  // and four dashes.
  format(text, sizeof text, "%08x-%04x-%04x-%04x-%08x%04x", c, c >> 16, (c & 0xFFFF) ^ (c >> 16),
         static_cast<unsigned>((counter >> 32) & 0xFFFF), static_cast<unsigned>(counter / 0xF1130495u),
         tickCount & 0xFFFF);
  return text;
}

std::string createUUID() {
  GUID guid;
  if (CoCreateGuid(&guid) == S_OK) {
    char text[64];
    format(text, sizeof text, "%.08x-%.04x-%.04x-%.02x%.02x-%.02x%.02x%.02x%.02x%.02x%.02x", guid.Data1, guid.Data2,
           guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
           guid.Data4[6], guid.Data4[7]);
    return text;
  }
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  QueryPerformanceCounter(&counter);
  return counterUUID(static_cast<uint64_t>(counter.QuadPart), GetTickCount());
}

static int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = base64Value(c);
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  // Leftover characters are shifted up to a full 24-bit group, so the bytes sit where the loop
  // takes them. "TWE=" leaves three characters, 18 bits, and yields "Ma"; a single leftover has
  // only 6 bits and is dropped.
  if (count == 3) {
    group <<= 6;
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>(group >> 8));
  } else if (count == 2) {
    group <<= 12;
    out.push_back(static_cast<char>(group >> 16));
  }
  return out;
}

std::vector<std::wstring> localPeople() {
  std::vector<std::wstring> names;
  DWORD resume = 0;
  NET_API_STATUS rc;
  do {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    // `resume` carries the position from one round to the next, and each round's buffer is freed
    // after its names are copied. An error ends the loop but keeps the names gathered so far.
    rc = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) break;
    if (buffer) {
      const auto* users = reinterpret_cast<const USER_INFO_0*>(buffer);
      for (DWORD i = 0; i < read; ++i)
        if (users[i].usri0_name) names.push_back(users[i].usri0_name);
      NetApiBufferFree(buffer);
    }
  } while (rc == ERROR_MORE_DATA);
  return names;
}

}  // namespace pressbridge
