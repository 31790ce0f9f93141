// The encoded attribute set: each attribute is encoded alone by the IPP
// library, so its bytes are exactly those it writes inside a whole message.
#include "airprint/encoded_set.h"

#include "airprint/object.h"

namespace pressbridge {
namespace airprint {

namespace {

constexpr size_t headerLength = 8;  // version, status, request id

ssize_t collect(void* context, ipp_uchar_t* data, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

}  // namespace

bool encoded_set::encode(ipp_t* message, std::string& out) {
  ippSetState(message, IPP_STATE_IDLE);
  ipp_state_t state;
  do
    state = ippWriteIO(&out, collect, 1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return state == IPP_STATE_DATA;
}

bool encoded_set::appendAttributes(ipp_t* message, std::string& out, ipp_tag_t group) {
  std::string encoded;
  if (!encode(message, encoded) || encoded.size() <= headerLength) return false;
  size_t from = headerLength;
  if (static_cast<unsigned char>(encoded[from]) == group) ++from;
  out.append(encoded, from, std::string::npos);
  return true;
}

void encoded_set::clear() {
  bytes.clear();
  ranges.clear();
}

bool encoded_set::build(ipp_t* set) {
  clear();
  if (set == nullptr) return false;
  for (ipp_attribute_t* a = ippFirstAttribute(set); a != nullptr; a = ippNextAttribute(set)) {
    const char* name = ippGetName(a);
    if (name == nullptr) continue;
    ipp_t* alone = ippNew();
    const ipp_tag_t group = ippGetGroupTag(a);
    std::string encoded;
    const bool copied = alone != nullptr && object::copyAttribute(alone, a, group, object::quickCopy) != nullptr;
    // Header, the group tag, the attribute, the end tag.
    const bool ok = copied && encode(alone, encoded) && encoded.size() > headerLength + 2 &&
                    static_cast<unsigned char>(encoded[headerLength]) == group && encoded.back() == IPP_TAG_END;
    if (alone != nullptr) ippDelete(alone);
    if (!ok) {
      clear();
      return false;
    }
    ranges.push_back({name, group, bytes.size(), encoded.size() - headerLength - 2});
    bytes.append(encoded, headerLength + 1, encoded.size() - headerLength - 2);
  }
  return true;
}

void encoded_set::append(cups_array_t* requested, std::string& out, ipp_tag_t& group) const {
  for (const range& r : ranges) {
    if (!wanted(requested, r.name)) continue;
    if (r.group != group) {
      out += static_cast<char>(r.group);
      group = r.group;
    }
    out.append(bytes, r.offset, r.length);
  }
}

}  // namespace airprint
}  // namespace pressbridge
