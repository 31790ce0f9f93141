// Printer rows in a database of the test's own, and IPP messages taken
// through their wire form, for the AirPrint tests.
#pragma once
#include <cstring>
#include <string>
#include <vector>
#include "airprint/ipp.h"
#include "core/object.h"
#include "data/data_test_support.h"
#include "data/database.h"
#include "data/media.h"
#include "data/model.h"
#include "data/printer.h"

namespace airprinttest {

using pressbridge::smart_ptr;
using pressbridge::model::media;
using pressbridge::model::media_ptr;
using row_ptr = pressbridge::model::printer_ptr;

// Fresh printer table in a database file of the test program's own.
inline void openDatabase() {
  pbtest::useTemporaryFolders();
  pressbridge::model::manager::instance();
  pressbridge::database::manager::instance().exec("DELETE FROM printer;");
}

inline media_ptr paper(const std::string& name, int klass, int width, int height, bool enabled = true) {
  media_ptr m(new media(name, name, klass, 0, width, height));
  m->enabled = enabled;
  return m;
}
inline media_ptr a4(bool enabled = true) { return paper("iso_a4_210x297mm", 0, 21000, 29700, enabled); }
inline media_ptr photo4x6(bool enabled = true) { return paper("na_index-4x6_4x6in", 1, 10160, 15240, enabled); }

// A row as a shared Windows printer would have it; change it, then save().
inline row_ptr newRow(const std::string& uuid) {
  row_ptr p(new pressbridge::model::printer());
  p->uuid = uuid;
  p->setName(pressbridge::ustring("Laser " + uuid));
  p->setDisplayName("Laser " + uuid);
  p->setMake(pressbridge::ustring("Acme"));
  p->setModel(pressbridge::ustring("Laser 1"));
  p->formats = {"application/pdf", "image/urf"};
  p->media = {a4()};
  p->enabled = false;  // announcing is for the tests that ask for it
  return p;
}

// The message after ippWriteIO and ippReadIO (caller deletes).
inline ipp_t* roundTrip(ipp_t* message) {
  struct buffer {
    std::string bytes;
    size_t at = 0;
  } b;
  auto write = [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
    static_cast<buffer*>(context)->bytes.append(reinterpret_cast<char*>(data), length);
    return static_cast<ssize_t>(length);
  };
  auto read = [](void* context, ipp_uchar_t* data, size_t length) -> ssize_t {
    auto* self = static_cast<buffer*>(context);
    const size_t count = std::min(length, self->bytes.size() - self->at);
    memcpy(data, self->bytes.data() + self->at, count);
    self->at += count;
    return static_cast<ssize_t>(count);
  };
  ippSetState(message, IPP_STATE_IDLE);
  ipp_state_t state;
  do state = ippWriteIO(&b, write, 1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  ipp_t* copy = ippNew();
  do state = ippReadIO(&b, read, 1, nullptr, copy);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  return copy;
}

// Every value of the attribute as the IPP library formats it, "" when absent.
inline std::string values(ipp_t* message, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  if (a == nullptr) return "";
  char text[8192];
  ippAttributeString(a, text, sizeof text);
  return text;
}

inline int count(ipp_t* message, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
  return a == nullptr ? -1 : ippGetCount(a);
}

inline std::vector<std::string> names(ipp_t* message) {
  std::vector<std::string> found;
  for (ipp_attribute_t* a = ippFirstAttribute(message); a; a = ippNextAttribute(message))
    if (ippGetName(a)) found.push_back(ippGetName(a));
  return found;
}

// A requested-names set as the IPP operations make it (strcmp order).
inline int compareNames(void* a, void* b, void*) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
struct requestedNames {
  explicit requestedNames(std::initializer_list<const char*> list) : array(cupsArrayNew(compareNames, nullptr)) {
    for (const char* n : list) cupsArrayAdd(array, const_cast<char*>(n));
  }
  ~requestedNames() { cupsArrayDelete(array); }
  cups_array_t* array;
};

}  // namespace airprinttest
