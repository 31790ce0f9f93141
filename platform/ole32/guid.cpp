// GUIDs from the kernel's random source.
#include <windows.h>
#include <objbase.h>
#include <sys/random.h>
#include <cerrno>
#include <cstring>

// Fills a GUID with 16 random bytes, then overwrites the version and variant bits, which leaves
// 122 of them random.
HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues behind what has arrived.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += size_t(n);
  }
  memcpy(&guid->Data1, bytes, 4);
  memcpy(&guid->Data2, bytes + 4, 2);
  memcpy(&guid->Data3, bytes + 6, 2);
  memcpy(guid->Data4, bytes + 8, 8);
  // RFC 4122 version 4, variant 10.
  guid->Data3 = uint16_t((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = uint8_t((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}
