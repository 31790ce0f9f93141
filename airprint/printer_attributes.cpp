// The AirPrint printer's IPP attributes: the static set built from its row
// and the dynamic ones added to each response.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>
#include "airprint/printer.h"
#include "airprint/request.h"
#include "core/log.h"
#include "core/utility.h"
#include "data/media.h"

namespace pressbridge {
namespace airprint {

namespace {

// Translates a printer's stored row into what IPP clients are told about it. setupAttributes reads
// the row again and builds the static set, and indexSet derives from that set the name list
// standing for "all" and the wire form; both depend on the set and are dropped before it is
// replaced. Values worked out for each answer come from liveAttributes, which serves the message
// path here and encodeAnswer alike, so both kinds of answer agree.
constexpr ipp_tag_t group = IPP_TAG_PRINTER;
constexpr int borderMargin = 635;  // hundredths of a millimetre: a quarter inch

// The collections of each paper follow this order. The borderless variants hang on the
// "photographic-" prefix, so a new type with that prefix gets one without further changes.
const char* const mediaTypes[] = {"auto",
                                  "cardstock",
                                  "envelope",
                                  "labels",
                                  "other",
                                  "photographic-glossy",
                                  "photographic-high-gloss",
                                  "photographic-matte",
                                  "photographic-satin",
                                  "photographic-semi-gloss",
                                  "stationery",
                                  "stationery-letterhead",
                                  "transparency"};

// The attributes getAttributes adds to every answer that asks for them.
const char* const dynamicNames[] = {"printer-state",    "printer-state-reasons", "printer-up-time",
                                    "printer-uuid",     "queued-job-count",      "urf-supported"};

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool isPhotographic(const std::string& type) { return type.rfind("photographic-", 0) == 0; }

// A margin of 0 stands for the borderless variant.
struct mediaEntry {
  const char* type;
  int margin;
};

// The (type, margin) pairs of one media entry in media-col-database.
std::vector<mediaEntry> collectionsOf(int klass) {
  // Class 2 gives 2 entries, "auto" and "envelope" with a border. Class 1 gives 12: "auto" and the
  // five photographic types, each with and without a border. Every other class gives 19: all 13
  // types with a border and the same six again without.
  std::vector<mediaEntry> entries;
  for (const char* type : mediaTypes) {
    const std::string t = type;
    if (klass == 2) {
      if (t == "auto" || t == "envelope") entries.push_back({type, borderMargin});
      continue;
    }
    const bool borderless = t == "auto" || isPhotographic(t);
    // Class 1 takes only types that can print borderless, so plain papers are skipped here.
    if (klass == 1 && !borderless) continue;
    entries.push_back({type, borderMargin});
    if (borderless) entries.push_back({type, 0});
  }
  return entries;
}

// Builds one media-col value; width, height and margin are in hundredths of a millimetre. Returns
// null when no message can be made. The caller owns the result and deletes it after adding it to a
// set, which keeps a use of its own.
ipp_t* mediaCollection(const char* type, const std::string& name, int width, int height, int margin) {
  ipp_t* collection = ippNew();
  if (collection == nullptr) return nullptr;
  char key[256];
  // The suffix keeps the two variants of a type apart: "x_auto" has the border,
  // "x_auto_borderless" has none.
  format(key, sizeof key, "%s_%s%s", name.c_str(), type, margin == 0 ? "_borderless" : "");
  ippAddString(collection, group, IPP_TAG_KEYWORD, "media-key", nullptr, key);
  ipp_t* size = ippNew();
  // If the inner message cannot be made, the collection goes out without its size rather than not
  // at all.
  if (size != nullptr) {
    ippAddInteger(size, group, IPP_TAG_INTEGER, "x-dimension", width);
    ippAddInteger(size, group, IPP_TAG_INTEGER, "y-dimension", height);
    ippAddCollection(collection, group, "media-size", size);
    ippDelete(size);  // the collection holds its own use
  }
  for (const char* side : {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
    ippAddInteger(collection, group, IPP_TAG_INTEGER, side, margin);
  ippAddString(collection, group, IPP_TAG_KEYWORD, "media-type", nullptr, type);
  return collection;
}

void addKeywords(ipp_t* set, const char* name, std::initializer_list<const char*> values) {
  std::vector<const char*> list(values);
  // The tag has no copy bit, so the library copies the texts and the local list may go away.
  ippAddStrings(set, group, IPP_TAG_KEYWORD, name, static_cast<int>(list.size()), nullptr, list.data());
}

// Differs from addIntegers only in the value tag, which tells clients that the numbers are enum
// values.
void addEnums(ipp_t* set, const char* name, std::initializer_list<int> values) {
  std::vector<int> list(values);
  ippAddIntegers(set, group, IPP_TAG_ENUM, name, static_cast<int>(list.size()), list.data());
}

void addIntegers(ipp_t* set, const char* name, std::initializer_list<int> values) {
  std::vector<int> list(values);
  ippAddIntegers(set, group, IPP_TAG_INTEGER, name, static_cast<int>(list.size()), list.data());
}

}  // namespace

// Feeds both copies-supported and the CP part of the URF value, so the two cannot disagree.
int printer::maxCopies(const model::printer& row) { return (row.copy & model::capabilityOffered) ? 99 : 1; }

// A printer offering duplex, colour and copies gives "W8,DM3,SRGB24,CP99,RS300-600"; one offering
// none of them gives "W8,CP1,RS300-600".
std::string printer::urfSupported(const model::printer& row) {
  // The converter takes 300 and 600 dpi; copies as copies-supported; colour
  // pages only from a printer that prints them.
  std::string urf = "W8";
  if (row.duplex & model::capabilityOffered) urf += ",DM3";
  if (row.color & model::capabilityOffered) urf += ",SRGB24";
  return urf + ",CP" + std::to_string(maxCopies(row)) + ",RS300-600";
}

bool printer::setupAttributes() {
  // The row is replaced even if the set cannot be built below, so currentRow gives the newest one
  // either way.
  row = model::printer::findByOID(oid);
  // What was derived from the old set refers to its texts.
  cupsArrayDelete(allNames);
  allNames = nullptr;
  encoded.clear();
  // Safe to delete only now that the name list and the encoded form are gone. The null left behind
  // is what copyAttributes checks for if no new set can be made.
  if (attributeSet != nullptr) {
    ippDelete(attributeSet);
    attributeSet = nullptr;
  }
  ipp_t* set = ippNew();
  if (set == nullptr) {
    PB_LOG(log::error, "pressbridge::airprint::printer::setupAttributes", "ippNew() returned NULL...out of memory?");
    return false;
  }
  // Stored at once, so that the destructor or the next rebuild frees it whichever way this method
  // returns.
  attributeSet = set;
  // Returning before indexSet leaves the encoded form empty, so encodeAnswer reports false, and
  // liveAttributes adds nothing either.
  if (!row) return true;  // the row went away: an empty set until it is dropped

  // A row without media reports the built-in A4, without storing it.
  model::media_list media = row->media;
  if (media.empty()) {
    model::media_ptr a4 = model::media::mediaAt(0);
    // A copy is offered, which keeps the built-in entry itself out of this printer's list.
    if (a4) media.push_back(model::media_ptr(new model::media(*a4)));
  }
  std::vector<model::media_ptr> enabled;
  for (const auto& m : media)
    if (m && m->enabled) enabled.push_back(m);
  // With every paper switched off the first one is offered all the same, so that the media
  // attributes and the default do not vanish.
  if (enabled.empty() && !media.empty() && media.front()) enabled.push_back(media.front());
  std::vector<const char*> mediaNames;
  // These pointers lead into the papers' names, and enabled keeps the papers alive until
  // media-supported has copied them.
  for (const auto& m : enabled) mediaNames.push_back(m->name.c_str());

  const std::string make = row->make.utf8();
  const std::string model = row->model.utf8();
  const std::string name = row->name.utf8();
  const std::string location = row->location.utf8();
  char makeAndModel[1024];
  format(makeAndModel, sizeof makeAndModel, "%s %s", make.c_str(), model.c_str());
  char deviceID[1024];
  format(deviceID, sizeof deviceID, "MFG:%s;MDL:%s;", make.c_str(), model.c_str());
  const bool color = (row->color & 1) != 0;

  // An access list decides this in the same way as the "air" entry of the TXT record and the
  // uri-authentication values further down; the three have to change together.
  if (row->acl.empty())
    addKeywords(set, "auth-info-required", {"none"});
  else
    addKeywords(set, "auth-info-required", {"username", "password"});
  ippAddString(set, group, IPP_TAG_CHARSET, "charset-configured", nullptr, "utf-8");
  {
    const char* charsets[] = {"us-ascii", "utf-8"};
    ippAddStrings(set, group, IPP_TAG_CHARSET, "charset-supported", 2, nullptr, charsets);
  }
  ippAddBoolean(set, group, "color-supported", color);
  addKeywords(set, "compression-supported", {"none"});
  ippAddInteger(set, group, IPP_TAG_INTEGER, "copies-default", 1);
  // Without the copies capability the range is 1 to 1.
  ippAddRange(set, group, "copies-supported", 1, maxCopies(*row));
  ippAddString(set, group, IPP_TAG_MIMETYPE, "document-format-default", nullptr, "application/pdf");
  {
    std::vector<const char*> formats;
    for (const std::string& f : formatTexts) formats.push_back(f.c_str());
    // formatTexts stops at maxFormats, so a row with 120 formats lists 100 here.
    const size_t count = std::min(formats.size(), row->formats.size());
    if (count > 0)
      ippAddStrings(set, group, IPP_TAG_MIMETYPE, "document-format-supported", static_cast<int>(count), nullptr,
                    formats.data());
    else  // what a Print-Job without a format is taken as
      ippAddString(set, group, IPP_TAG_MIMETYPE, "document-format-supported", nullptr, "application/octet-stream");
  }
  ippAddInteger(set, group, IPP_TAG_ENUM, "finishings-default", IPP_FINISHINGS_NONE);
  ippAddInteger(set, group, IPP_TAG_ENUM, "finishings-supported", IPP_FINISHINGS_NONE);
  ippAddString(set, group, IPP_TAG_LANGUAGE, "generated-natural-language-supported", nullptr, "en");
  addKeywords(set, "ipp-versions-supported", {"1.0", "1.1", "2.0"});
  addKeywords(set, "job-creation-attributes-supported",
              {"copies", "finishings", "ipp-attribute-fidelity", "job-name", "job-priority", "media", "media-col",
               "multiple-document-handling", "orientation-requested", "output-bin", "page-ranges", "print-color-mode",
               "print-quality", "printer-resolution", "sides"});
  // What reception takes.
  ippAddRange(set, group, "job-k-octets-supported", 0,
              static_cast<int>(std::min<uint64_t>(request::maxDocumentBytes / 1024, INT32_MAX)));
  ippAddInteger(set, group, IPP_TAG_INTEGER, "job-priority-default", 50);
  // Gives the number of priority levels, not a list of the values allowed.
  ippAddInteger(set, group, IPP_TAG_INTEGER, "job-priority-supported", 100);
  ippAddString(set, group, IPP_TAG_NAME, "job-sheets-default", nullptr, "none");
  ippAddString(set, group, IPP_TAG_NAME, "job-sheets-supported", nullptr, "none");
  // Here and for the other three sides the values are the two margins collectionsOf hands out; a
  // new margin there has to be added to all four.
  addIntegers(set, "media-bottom-margin-supported", {0, borderMargin});

  {
    // One collection for each offered paper and each pair of type and margin: two papers of class
    // 0 make 2 x 19 = 38. That size is why the attribute is left out of "all".
    std::vector<ipp_t*> collections;
    for (const auto& m : enabled)
      for (const mediaEntry& e : collectionsOf(m->klass)) {
        ipp_t* collection = mediaCollection(e.type, m->name, m->width, m->height, e.margin);
        if (collection != nullptr) collections.push_back(collection);
      }
    // An attribute needs at least one value, so without collections it is left out.
    if (!collections.empty())
      ippAddCollections(set, group, "media-col-database", static_cast<int>(collections.size()),
                        const_cast<const ipp_t**>(collections.data()));
    for (ipp_t* collection : collections) ippDelete(collection);  // the set holds its own uses
  }
  // The computer's printer's default paper when it is offered, else the
  // first offered one: what a job without media prints on.
  model::media_ptr defaultPaper = row->defaultPaper();
  // Covers a default paper that is switched off as well as a missing one, since neither is among
  // the offered papers. The result is null only when nothing is offered.
  if (std::find(enabled.begin(), enabled.end(), defaultPaper) == enabled.end())
    defaultPaper = enabled.empty() ? model::media_ptr() : enabled.front();
  if (defaultPaper) {
    const model::media_ptr& first = defaultPaper;
    // Every class yields "auto" with the border margin, so this matches an entry that
    // media-col-database has for the same paper.
    ipp_t* collection = mediaCollection("auto", first->name, first->width, first->height, borderMargin);
    if (collection != nullptr) {
      ippAddCollection(set, group, "media-col-default", collection);
      ippDelete(collection);
    }
  }
  addKeywords(set, "media-col-supported",
              {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-size", "media-top-margin",
               "media-type"});
  // Taken from the same paper as media-col-default, so the two defaults name one size.
  if (defaultPaper) ippAddString(set, group, IPP_TAG_KEYWORD, "media-default", nullptr, defaultPaper->name.c_str());
  addIntegers(set, "media-left-margin-supported", {0, borderMargin});
  addIntegers(set, "media-right-margin-supported", {0, borderMargin});
  if (!mediaNames.empty())
    ippAddStrings(set, group, IPP_TAG_KEYWORD, "media-supported", static_cast<int>(mediaNames.size()), nullptr,
                  mediaNames.data());
  addIntegers(set, "media-top-margin-supported", {0, borderMargin});
  addKeywords(set, "multiple-document-handling-supported",
              {"separate-documents-uncollated-copies", "separate-documents-collated-copies"});
  // Goes with operations-supported below, which has Print-Job but neither Create-Job nor
  // Send-Document.
  ippAddBoolean(set, group, "multiple-document-jobs-supported", 0);
  ippAddString(set, group, IPP_TAG_LANGUAGE, "natural-language-configured", nullptr, "en");
  ippAddInteger(set, group, IPP_TAG_INTEGER, "number-up-default", 1);
  ippAddInteger(set, group, IPP_TAG_INTEGER, "number-up-supported", 1);
  addEnums(set, "operations-supported",
           {IPP_OP_PRINT_JOB, IPP_OP_VALIDATE_JOB, IPP_OP_CANCEL_JOB, IPP_OP_GET_JOB_ATTRIBUTES, IPP_OP_GET_JOBS,
            IPP_OP_GET_PRINTER_ATTRIBUTES});
  // An explicit "no value" says that the attribute is known but no default orientation is set.
  ippAddOutOfBand(set, group, IPP_TAG_NOVALUE, "orientation-requested-default");
  addEnums(set, "orientation-requested-supported", {3, 4, 5, 6});
  addKeywords(set, "output-bin-default", {"face-down"});
  addKeywords(set, "output-bin-supported", {"face-down"});
  ippAddInteger(set, group, IPP_TAG_INTEGER, "pages-per-minute", 10);
  // Left out for a monochrome printer instead of being sent as zero.
  if (color) ippAddInteger(set, group, IPP_TAG_INTEGER, "pages-per-minute-color", 10);
  addKeywords(set, "pdl-override-supported", {"attempted"});
  // What IPP Everywhere clients offer colour by (color-supported alone is
  // not read).
  addKeywords(set, "print-color-mode-default", {color ? "color" : "monochrome"});
  if (color)
    addKeywords(set, "print-color-mode-supported", {"monochrome", "color"});
  else
    addKeywords(set, "print-color-mode-supported", {"monochrome"});
  ippAddInteger(set, group, IPP_TAG_ENUM, "print-quality-default", IPP_QUALITY_NORMAL);
  addEnums(set, "print-quality-supported", {IPP_QUALITY_DRAFT, IPP_QUALITY_NORMAL, IPP_QUALITY_HIGH});
  ippAddString(set, group, IPP_TAG_TEXT, "printer-device-id", nullptr, deviceID);
  // A printer whose sharing was switched off answers, but takes no new jobs.
  ippAddBoolean(set, group, "printer-is-accepting-jobs", row->enabled);
  ippAddString(set, group, IPP_TAG_TEXT, "printer-info", nullptr, name.c_str());
  ippAddString(set, group, IPP_TAG_TEXT, "printer-location", nullptr, location.c_str());
  ippAddString(set, group, IPP_TAG_TEXT, "printer-make-and-model", nullptr, makeAndModel);
  ippAddString(set, group, IPP_TAG_URI, "printer-more-info", nullptr, moreInfoURI.c_str());
  ippAddString(set, group, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
  // Has to stay one of the resolutions listed next.
  ippAddResolution(set, group, "printer-resolution-default", IPP_RES_PER_INCH, 600, 600);
  {
    // The resolutions of the URF value.
    const int dpi[] = {300, 600};
    // The array is passed for both directions, which gives 300x300 and 600x600.
    ippAddResolutions(set, group, "printer-resolution-supported", 2, IPP_RES_PER_INCH, dpi, dpi);
  }
  ippAddString(set, group, IPP_TAG_URI, "printer-uri-supported", nullptr, printerURI.c_str());
  addKeywords(set, "sides-default", {"one-sided"});
  // The same bit sets the Duplex entry of the TXT record.
  if (row->duplex & 1)
    addKeywords(set, "sides-supported", {"one-sided", "two-sided-long-edge", "two-sided-short-edge"});
  else
    addKeywords(set, "sides-supported", {"one-sided"});
  // An access list asks for HTTP Basic credentials, which go only over TLS.
  if (row->acl.empty()) {
    // IPP pairs these two lists with printer-uri-supported value by value; there is one URI, so
    // each holds exactly one value.
    addKeywords(set, "uri-authentication-supported", {"requesting-user-name"});
    addKeywords(set, "uri-security-supported", {"none"});
  } else {
    addKeywords(set, "uri-authentication-supported", {"basic"});
    addKeywords(set, "uri-security-supported", {"tls"});
  }
  addKeywords(set, "which-jobs-supported",
              {"completed", "not-completed", "aborted", "all", "canceled", "pending", "pending-held", "processing",
               "processing-stopped"});
  // Must stay last: an attribute added after this would be missing from both the name list and the
  // encoded answers.
  indexSet();
  return true;
}

void printer::indexSet() {
  // Is given the same name that the loop below leaves out, so both have to change together.
  encoded.build(attributeSet, "media-col-database");
  // The order is by strcmp, so lookups in this array match whole names, case included. There is no
  // copy function, so the array holds bare pointers into the set.
  allNames = cupsArrayNew(
      [](void* a, void* b, void*) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); },
      nullptr);
  // allAttributes then stays null, while the encoded form built above remains usable.
  if (allNames == nullptr) return;
  for (ipp_attribute_t* a = ippFirstAttribute(attributeSet); a != nullptr; a = ippNextAttribute(attributeSet)) {
    const char* name = ippGetName(a);
    // The cast only satisfies the library's untyped pointers; the names are not written to.
    if (name != nullptr && std::strcmp(name, "media-col-database") != 0) cupsArrayAdd(allNames, const_cast<char*>(name));
  }
  // These attributes are not in the set, so their names are added by hand. They are literals and
  // outlive the array. An attribute new to liveAttributes needs its name here to be part of "all".
  for (const char* name : dynamicNames) cupsArrayAdd(allNames, const_cast<char*>(name));
}

// Static attributes come first and live ones after them, the order encodeAnswer keeps too. The
// quick copies point into the set, so the response has to be written before a refresh replaces it.
void printer::getAttributes(cups_array_t* requested, ipp_t* response) {
  if (response == nullptr) return;
  copyAttributes(this, requested, response, quickCopy);
  addLiveAttributes(requested, response);
}

std::vector<printer::liveAttribute> printer::liveAttributes(cups_array_t* requested) const {
  std::vector<liveAttribute> live;
  if (!row) return live;
  // The printer's own list holds every live name, so recognising its pointer saves the lookups. A
  // null list is not caught here, but wanted accepts every name for it.
  const bool all = requested != nullptr && requested == allNames;
  auto want = [&](const char* name) { return all || wanted(requested, name); };
  if (want("printer-state")) live.push_back({IPP_TAG_ENUM, "printer-state", {row->state}, {}});
  if (want("printer-state-reasons"))
    live.push_back({IPP_TAG_KEYWORD, "printer-state-reasons", {}, model::printerReasonNames(row->reasons)});
  if (want("printer-up-time"))
    live.push_back({IPP_TAG_INTEGER, "printer-up-time", {static_cast<int>(time(nullptr))}, {}});
  if (want("printer-uuid")) live.push_back({IPP_TAG_URI, "printer-uuid", {}, {"urn:uuid:" + row->uuid}});
  if (want("queued-job-count")) live.push_back({IPP_TAG_INTEGER, "queued-job-count", {0}, {}});
  if (want("urf-supported")) {
    std::vector<std::string> values;
    const std::string urf = urfSupported(*row);
    // Splits at the commas, taking the end of the text as a last one. For "W8,CP1" the first pass
    // takes "W8" and moves to 3; the second finds no comma, stops at 6, takes "CP1" and moves to
    // 7, which ends the loop.
    for (size_t at = 0; at <= urf.size();) {
      const size_t comma = std::min(urf.find(',', at), urf.size());
      values.push_back(urf.substr(at, comma - at));
      at = comma + 1;
    }
    live.push_back({IPP_TAG_KEYWORD, "urf-supported", {}, std::move(values)});
  }
  return live;
}

void printer::addLiveAttributes(cups_array_t* requested, ipp_t* response) {
  for (const liveAttribute& a : liveAttributes(requested)) {
    // An entry fills either its integers or its strings. One with neither is left out, as an
    // attribute needs a value.
    if (!a.integers.empty()) {
      ippAddIntegers(response, group, a.tag, a.name, static_cast<int>(a.integers.size()), a.integers.data());
    } else if (!a.strings.empty()) {
      std::vector<const char*> texts;
      // The pointers are good only while the entry lives; that is enough, because the call below
      // copies the texts.
      for (const std::string& v : a.strings) texts.push_back(v.c_str());
      ippAddStrings(response, group, a.tag, a.name, static_cast<int>(texts.size()), nullptr, texts.data());
    }
  }
}

}  // namespace airprint
}  // namespace pressbridge
