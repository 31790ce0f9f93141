// An attribute set encoded once, with the byte range of each attribute, so
// that an answer is written by appending the wanted ranges instead of
// copying and encoding the attributes again for every request.
#pragma once
#include <string>
#include <vector>
#include "airprint/ipp.h"

namespace pressbridge {
namespace airprint {

class encoded_set {
 public:
  // Encodes every named attribute of `set`; false (and empty) when the IPP
  // library fails on one, so that callers fall back to copying.
  bool build(ipp_t* set);
  void clear();
  bool empty() const { return ranges.empty(); }

  // Appends the attributes `requested` holds (null: all), in the set's
  // order, each behind its group tag when the group changes from `group`.
  void append(cups_array_t* requested, std::string& out, ipp_tag_t& group) const;

  // The wire form of `message`, header and end tag included.
  static bool encode(ipp_t* message, std::string& out);
  // The wire form of `message`'s attributes continuing an answer whose last
  // group is `group`: what follows its header, with the first group tag
  // left out when it repeats `group`; the end tag included.
  static bool appendAttributes(ipp_t* message, std::string& out, ipp_tag_t group);

 private:
  struct range {
    const char* name;  // the set's own text
    ipp_tag_t group;
    size_t offset;
    size_t length;
  };
  std::string bytes;
  std::vector<range> ranges;
};

}  // namespace airprint
}  // namespace pressbridge
