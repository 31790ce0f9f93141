// The encoded attribute set: each attribute is encoded alone by the IPP
// library, so its bytes are exactly those it writes inside a whole message.
#include "airprint/encoded_set.h"

#include "airprint/object.h"

#include <algorithm>
#include <cstring>

namespace pressbridge {
namespace airprint {

namespace {

// Three fields of 2, 2 and 4 bytes, so in an encoding with attributes the first group tag sits at
// index 8 and the attribute itself starts at index 9.
constexpr size_t headerLength = 8;  // version, status, request id

// The write callback for ippWriteIO. It takes the whole block and says so, because a smaller count
// would be read as a failed write.
ssize_t collect(void* context, ipp_uchar_t* data, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

}  // namespace

// Appends to `out` without emptying it, so pass an empty string when positions in it matter, as
// build does. After a failure `out` may hold part of a message.
bool encoded_set::encode(ipp_t* message, std::string& out) {
  // The writer resumes from the message's stored state; idle makes it begin with the header.
  ippSetState(message, IPP_STATE_IDLE);
  ipp_state_t state;
  // One call may stop between two states, so it is repeated until the message is written out or
  // has failed.
  do
    state = ippWriteIO(&out, collect, 1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return state == IPP_STATE_DATA;
}

void encoded_set::clear() {
  bytes.clear();
  ranges.clear();
}

bool encoded_set::build(ipp_t* set, const char* outOfAll) {
  clear();
  if (set == nullptr) return false;
  // The walk uses the set's own cursor, so nothing in the loop may iterate over the same set.
  for (ipp_attribute_t* a = ippFirstAttribute(set); a != nullptr; a = ippNextAttribute(set)) {
    const char* name = ippGetName(a);
    // Nameless entries only separate groups. The stored group of each range brings the separation
    // back on output.
    if (name == nullptr) continue;
    ipp_t* alone = ippNew();
    const ipp_tag_t group = ippGetGroupTag(a);
    std::string encoded;
    const bool copied = alone != nullptr && object::copyAttribute(alone, a, group, object::quickCopy) != nullptr;
    // Header, the group tag, the attribute, the end tag.
    const bool ok = copied && encode(alone, encoded) && encoded.size() > headerLength + 2 &&
                    static_cast<unsigned char>(encoded[headerLength]) == group && encoded.back() == IPP_TAG_END;
    // Released before the result is looked at, so success and failure both free it; `encoded` has
    // its own bytes.
    if (alone != nullptr) ippDelete(alone);
    // One failure drops the ranges already built, so a set is never half there.
    if (!ok) {
      clear();
      return false;
    }
    const bool inAll = outOfAll == nullptr || std::strcmp(name, outOfAll) != 0;
    // Recorded before the append, while bytes.size() is still this attribute's offset. An integer
    // named "copies" takes 1 + 2 + 6 + 2 + 4 = 15 bytes and encodes to 25; less the header and two
    // tags, 15 remain. The name is not copied, so `set` must outlive the ranges.
    ranges.push_back({name, group, bytes.size(), encoded.size() - headerLength - 2, inAll});
    bytes.append(encoded, headerLength + 1, encoded.size() - headerLength - 2);
  }
  return true;
}

void encoded_set::appendRange(const range& r, std::string& out, ipp_tag_t& group) const {
  // `group` carries over from call to call, so attributes appended from several sets share one tag
  // while their group stays the same.
  if (r.group != group) {
    out += static_cast<char>(r.group);
    group = r.group;
  }
  out.append(bytes, r.offset, r.length);
}

void encoded_set::append(cups_array_t* requested, std::string& out, ipp_tag_t& group) const {
  for (const range& r : ranges)
    if (wanted(requested, r.name)) appendRange(r, out, group);
}

void encoded_set::appendAll(std::string& out, ipp_tag_t& group) const {
  for (const range& r : ranges)
    if (r.inAll) appendRange(r, out, group);
}

namespace {

void appendShort(std::string& out, size_t value) {
  // High byte first, as IPP wants it: 300 becomes 01 2c. Only the low 16 bits are written.
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// The attribute's tags and name, or for a further value the tag alone.
void appendValueHead(std::string& out, ipp_tag_t& group, ipp_tag_t groupTag, ipp_tag_t valueTag, const char* name,
                     bool first) {
  if (first && groupTag != group) {
    out += static_cast<char>(groupTag);
    group = groupTag;
  }
  out += static_cast<char>(valueTag);
  // A zero name length marks a further value of the attribute before it.
  const size_t nameLength = first ? std::strlen(name) : 0;
  appendShort(out, nameLength);
  if (first) out.append(name, nameLength);
}

}  // namespace

void encoded_set::appendIntegers(std::string& out, ipp_tag_t& group, ipp_tag_t groupTag, ipp_tag_t valueTag,
                                 const char* name, const std::vector<int>& values) {
  // With no values nothing is written, not even the group tag, and `group` stays as it was.
  for (size_t i = 0; i < values.size(); ++i) {
    appendValueHead(out, group, groupTag, valueTag, name, i == 0);
    appendShort(out, 4);
    // Unsigned, so that the shifts take the plain two's complement bytes: -1 goes out as ff ff ff
    // ff.
    const uint32_t v = static_cast<uint32_t>(values[i]);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  }
}

void encoded_set::appendStrings(std::string& out, ipp_tag_t& group, ipp_tag_t groupTag, ipp_tag_t valueTag,
                                const char* name, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    appendValueHead(out, group, groupTag, valueTag, name, i == 0);
    // Longer values are the IPP library's to refuse; none of ours comes near.
    const size_t length = std::min<size_t>(values[i].size(), IPP_MAX_LENGTH);
    // The length written and the bytes appended come from the same capped number; if they
    // differed, a reader would lose its place in everything after.
    appendShort(out, length);
    out.append(values[i], 0, length);
  }
}

}  // namespace airprint
}  // namespace pressbridge
