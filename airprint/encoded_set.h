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
  // library fails on one, so that callers fall back to copying. `outOfAll`
  // names the one attribute appendAll leaves out (null: none).
  bool build(ipp_t* set, const char* outOfAll = nullptr);
  void clear();
  bool empty() const { return ranges.empty(); }

  // Appends the attributes `requested` holds (null: all), in the set's
  // order, each behind its group tag when the group changes from `group`.
  void append(cups_array_t* requested, std::string& out, ipp_tag_t& group) const;
  // The same for every attribute but `outOfAll`, without a name lookup each.
  void appendAll(std::string& out, ipp_tag_t& group) const;

  // An attribute of simple values in wire form, as the IPP library writes
  // it: behind its group tag when the group changes from `group`.
  static void appendIntegers(std::string& out, ipp_tag_t& group, ipp_tag_t groupTag, ipp_tag_t valueTag,
                             const char* name, const std::vector<int>& values);
  static void appendStrings(std::string& out, ipp_tag_t& group, ipp_tag_t groupTag, ipp_tag_t valueTag,
                            const char* name, const std::vector<std::string>& values);

  // The wire form of `message`, header and end tag included.
  static bool encode(ipp_t* message, std::string& out);

 private:
  struct range {
    const char* name;  // the set's own text
    ipp_tag_t group;
    size_t offset;
    size_t length;
    bool inAll;
  };
  void appendRange(const range& r, std::string& out, ipp_tag_t& group) const;
  std::string bytes;
  std::vector<range> ranges;
};

}  // namespace airprint
}  // namespace pressbridge
