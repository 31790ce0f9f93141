// Attribute sets of the AirPrint objects: the copy into responses and the
// log dump.
#include "airprint/object.h"

#include "core/log.h"

namespace pressbridge {
namespace airprint {

// Holds an object's static attributes in one IPP message and serves them from there. The set
// starts out null, derived classes fill it, and the destructor deletes it. copyAttributes walks
// the set, asks wanted about each name and lets copyAttribute add the match to the response in its
// own group.
object::object() : attributeSet(nullptr) {}

object::~object() {
  if (attributeSet != nullptr) ippDelete(attributeSet);
}

void object::copyAttributes(object* source, cups_array_t* requested, ipp_t* response, int quickCopy) {
  if (response == nullptr || source == nullptr || source->attributeSet == nullptr) return;
  for (ipp_attribute_t* a = ippFirstAttribute(source->attributeSet); a != nullptr;
       a = ippNextAttribute(source->attributeSet)) {
    const char* name = ippGetName(a);
    if (name == nullptr) continue;  // a group separator
    // The separator test has to come first, as the lookup compares names and cannot take null.
    if (!wanted(requested, name)) continue;
    copyAttribute(response, a, ippGetGroupTag(a), quickCopy);
  }
}

ipp_attribute_t* object::copyAttribute(ipp_t* destination, ipp_attribute_t* attribute, ipp_tag_t group,
                                       int quickCopy) {
  if (destination == nullptr || attribute == nullptr) return nullptr;
  // Shares a collection and counts its use; texts are shared only when quick.
  ipp_attribute_t* copy = ippCopyAttribute(destination, attribute, quickCopy != 0);
  // The copy arrives in the source's group, so it is moved only when the caller wants another one.
  if (copy != nullptr && ippGetGroupTag(copy) != group) ippSetGroupTag(destination, &copy, group);
  return copy;
}

void object::printAttributes(const char* title, ipp_t* message) {
  constexpr const char* function = "pressbridge::airprint::object::printAttributes";
  // Checked up front so that a message is not walked and formatted for lines the log would drop.
  if (log::verbose > log::threshold.load(std::memory_order_relaxed)) return;
  PB_LOG(log::verbose, function, "%s:", title);
  if (message == nullptr) return;
  ipp_tag_t group = IPP_TAG_ZERO;
  for (ipp_attribute_t* a = ippFirstAttribute(message); a != nullptr; a = ippNextAttribute(message)) {
    // Starting from the zero tag makes the first real group print its heading; later headings
    // appear only where the group changes.
    if (ippGetGroupTag(a) != group) {
      group = ippGetGroupTag(a);
      PB_LOG(log::verbose, function, "  %s", ippTagString(group));
    }
    const char* name = ippGetName(a);
    if (name == nullptr) continue;
    char values[2048];
    ippAttributeString(a, values, sizeof values);
    PB_LOG(log::verbose, function, "    %s (%s%s) %s\n", name, ippGetCount(a) > 1 ? "1setOf " : "",
           ippTagString(ippGetValueTag(a)), values);
  }
}

bool wanted(cups_array_t* requested, const char* name) {
  // The lookup uses the array's own comparison function, so a match is only as exact as the array
  // was set up to be.
  return requested == nullptr || cupsArrayFind(requested, const_cast<char*>(name)) != nullptr;
}

}  // namespace airprint
}  // namespace pressbridge
