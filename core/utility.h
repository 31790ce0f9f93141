// Small helpers: bounded printf, the computer's name, UUIDs, base64.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "core/ustring.h"

namespace pressbridge {

// vsnprintf into the caller's buffer: what does not fit is cut and the buffer
// always ends with a null character (when size > 0). Returns vsnprintf's
// result (the length the whole text would have, or a negative value).
int format(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vformat(char* buffer, size_t size, const char* format, va_list arguments);

// This computer's name, "localhost" when it cannot be read.
ustring hostName();
// The name the mDNS responder gives this computer ("name.local"): what
// phones can resolve in a URI.
std::string localHostName();

// A new UUID text, 36 lower-case hexadecimal characters and dashes.
std::string createUUID();
// The text createUUID makes when no GUID can be had, from a performance
// counter value and a tick count.
std::string counterUUID(uint64_t counter, uint32_t tickCount);

// The IEEE 802.3 CRC-32 table, computed once.
const uint32_t* crc32Table();
uint32_t crc32(const void* data, size_t length);

// Decodes base64, skipping every character outside the alphabet.
std::string base64Decode(const std::string& text);

// The accounts of people on this computer (NetUserEnum's normal accounts),
// in the order the system gives them: whom the Add User dialog offers and
// whose passwords the service may check.
std::vector<std::wstring> localPeople();

}  // namespace pressbridge
