// TXT records in their wire form: a sequence of strings, each a length byte
// and "key=value" (or the key alone). Needs nothing from the daemon.
#include <dns_sd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Keeps a TXT record as one run of bytes and edits it in place. TXTRecordCreate starts it empty
// over the caller's buffer, if there is one; TXTRecordSetValue drops an earlier string with the
// same key and appends the new one, moving to heap memory when the space is too small. ownsData_
// records which kind of memory holds the bytes, and TXTRecordDeallocate frees only the heap kind.
// TXTRecordCreate has to come first, since the other calls rely on the fields it sets.
bool validKey(const char* key, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c > 0x7E || c == '=') return false;
  }
  return true;
}

bool sameKey(const unsigned char* item, size_t itemLength, const char* key, size_t keyLength) {
  if (itemLength < keyLength) return false;
  // The key must end where the item ends or at its '=', so "a" does not match "ab=1".
  if (itemLength > keyLength && item[keyLength] != '=') return false;
  for (size_t i = 0; i < keyLength; ++i) {
    unsigned char a = item[i], b = static_cast<unsigned char>(key[i]);
    if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
    if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
    if (a != b) return false;
  }
  return true;
}

void removeKey(TXTRecordRef* txt, const char* key, size_t keyLength) {
  size_t at = 0;
  while (at < txt->length_) {
    size_t itemLength = txt->data_[at];
    if (sameKey(txt->data_ + at + 1, itemLength, key, keyLength)) {
      // With "a=1" at offset 0 of a 10-byte record, next is 4: six bytes move down over it and the
      // length becomes 6.
      size_t next = at + 1 + itemLength;
      std::memmove(txt->data_ + at, txt->data_ + next, txt->length_ - next);
      txt->length_ = static_cast<uint16_t>(txt->length_ - (next - at));
      return;
    }
    at += 1 + itemLength;
  }
}

}  // namespace

void TXTRecordCreate(TXTRecordRef* txt, uint16_t bufferLen, void* buffer) {
  if (!txt) return;
  txt->data_ = buffer ? static_cast<unsigned char*>(buffer) : nullptr;
  txt->capacity_ = buffer ? bufferLen : 0;
  txt->length_ = 0;
  txt->ownsData_ = 0;
}

void TXTRecordDeallocate(TXTRecordRef* txt) {
  if (!txt) return;
  if (txt->ownsData_) std::free(txt->data_);
  txt->data_ = nullptr;
  txt->capacity_ = 0;
  txt->length_ = 0;
  txt->ownsData_ = 0;
}

DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* txt, const char* key, uint8_t valueSize,
                                      const void* value) {
  if (!txt || !key) return kDNSServiceErr_BadParam;
  size_t keyLength = std::strlen(key);
  if (!validKey(key, keyLength)) return kDNSServiceErr_Invalid;
  // A null value stores the key alone; a non-null one of size 0 stores "key=". Key "rp" with five
  // bytes gives 2 + 1 + 5 = 8.
  size_t itemLength = keyLength + (value ? 1 + size_t(valueSize) : 0);
  if (itemLength > 255) return kDNSServiceErr_Invalid;

  removeKey(txt, key, keyLength);
  size_t needed = size_t(txt->length_) + 1 + itemLength;
  if (needed > 0xFFFF) return kDNSServiceErr_NoMemory;
  if (needed > txt->capacity_) {
    // Grow in steps so that a record of many keys is not copied per key.
    size_t capacity = needed + 256 > 0xFFFF ? 0xFFFF : needed + 256;
    unsigned char* data;
    if (txt->ownsData_) {
      data = static_cast<unsigned char*>(std::realloc(txt->data_, capacity));
    } else {
      data = static_cast<unsigned char*>(std::malloc(capacity));
      if (data && txt->length_) std::memcpy(data, txt->data_, txt->length_);
    }
    // A failed realloc leaves the old block alone, so data_ still points at valid memory here.
    if (!data) return kDNSServiceErr_NoMemory;
    txt->data_ = data;
    txt->capacity_ = static_cast<uint16_t>(capacity);
    txt->ownsData_ = 1;
  }
  unsigned char* at = txt->data_ + txt->length_;
  *at++ = static_cast<unsigned char>(itemLength);
  std::memcpy(at, key, keyLength);
  at += keyLength;
  if (value) {
    *at++ = '=';
    if (valueSize) std::memcpy(at, value, valueSize);
  }
  txt->length_ = static_cast<uint16_t>(needed);
  return kDNSServiceErr_NoError;
}

uint16_t TXTRecordGetLength(const TXTRecordRef* txt) { return txt ? txt->length_ : 0; }

// The pointer holds only until the next TXTRecordSetValue or TXTRecordDeallocate, which may move
// or free the bytes.
const void* TXTRecordGetBytesPtr(const TXTRecordRef* txt) { return txt ? txt->data_ : nullptr; }
