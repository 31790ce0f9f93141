// The base of the AirPrint printer and job: one IPP message of static
// attributes, copied into responses filtered by the names a client asked for.
#pragma once
#include "airprint/ipp.h"
#include "core/object.h"

namespace pressbridge {
namespace airprint {

class object : public ref_counted_object {
 public:
  // The value-tag bit of an attribute that refers to its source's texts.
  static constexpr int quickCopy = static_cast<int>(IPP_TAG_COPY);

  object();
  // Deletes the set.
  ~object() override;
  object(const object&) = delete;
  object& operator=(const object&) = delete;

  // Builds a new set (the old one is deleted); false when no message could
  // be made.
  virtual bool setupAttributes() = 0;
  // Adds the static attributes, filtered by `requested` (null: all), and the
  // dynamic ones to the response.
  virtual void getAttributes(cups_array_t* requested, ipp_t* response) = 0;
  // Rebuilds what depends on the stored row.
  virtual void refresh() = 0;

  // Every named attribute of the object's set that `requested` holds (exact
  // names), in the set's order. With quickCopy the response refers to the
  // set's texts and must be written before the set changes.
  static void copyAttributes(object* source, cups_array_t* requested, ipp_t* response, int quickCopy);
  // One attribute with all its values, added to `destination` in `group`.
  static ipp_attribute_t* copyAttribute(ipp_t* destination, ipp_attribute_t* attribute, ipp_tag_t group,
                                        int quickCopy);
  // The verbose log dump of a message, one line per group and attribute.
  static void printAttributes(const char* title, ipp_t* message);

  ipp_t* attributeSet;
};

// True when the requested names (null: all) hold the name.
bool wanted(cups_array_t* requested, const char* name);

}  // namespace airprint
}  // namespace pressbridge
