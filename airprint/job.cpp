// The AirPrint job's IPP attributes: the static set built from its row and
// the state attributes added to each response.
#include "airprint/job.h"

#include <ctime>
#include "core/log.h"
#include "core/utility.h"
#include "data/job.h"

namespace pressbridge {
namespace airprint {

namespace {

constexpr ipp_tag_t group = IPP_TAG_JOB;

// job-state-reasons by job-state; null where the state has none.
const char* stateReason(int state) {
  // Only the states listed here get a reason; for the others getAttributes leaves the attribute
  // out.
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "none";
    case IPP_JSTATE_PROCESSING:
      return "job-printing";
    case IPP_JSTATE_STOPPED:
      return "job-stopped";
    case IPP_JSTATE_CANCELED:
      return "job-canceled-by-user";
    case IPP_JSTATE_ABORTED:
      return "aborted-by-system";
    case IPP_JSTATE_COMPLETED:
      return "job-completed-successfully";
    default:  // pending-held and unknown states
      return nullptr;
  }
}

// 1 while the job is in `state`, else no value.
void addStateTime(ipp_t* response, const char* name, int state, int when) {
  // The attribute is present either way: a job not in `state` answers with the out-of-band
  // no-value instead of dropping the name.
  if (state == when)
    ippAddInteger(response, group, IPP_TAG_INTEGER, name, 1);
  else
    ippAddOutOfBand(response, group, IPP_TAG_NOVALUE, name);
}

}  // namespace

// Only stores its arguments. The job has no attributes of its own until setupAttributes has run.
job::job(int64_t oid, smart_ptr<airprint::printer> printer) : oid(oid), owner(std::move(printer)) {}

job::~job() = default;

// Going through the unsigned type keeps the low 32 bits: oid 4294967301, which is 2^32 + 5, gives
// job-id 5. Two oids that differ only above those bits share an id, so rows are looked up by oid.
int32_t job::jobID() const { return static_cast<int32_t>(static_cast<uint32_t>(oid)); }

smart_ptr<airprint::printer> job::printer() const { return owner; }

void job::refresh() {}

// Builds the set anew from the stored row and can be called again. It returns false only when
// memory runs out; a missing row still counts as success.
bool job::setupAttributes() {
  constexpr const char* function = "pressbridge::airprint::job::setupAttributes";
  model::job_ptr row = model::job::findByOID(oid);
  // A second call replaces the earlier set, so pointers taken from that one end here.
  if (attributeSet != nullptr) {
    ippDelete(attributeSet);
    attributeSet = nullptr;
  }
  attributeSet = ippNew();
  if (attributeSet == nullptr) {
    PB_LOG(log::error, function, "ippNew() returned NULL...out of memory?");
    return false;
  }
  if (!row) return true;  // the row went away: an empty set

  ipp_t* collection = ippNew();
  ipp_t* size = ippNew();
  // Either allocation can fail alone, so each is checked before it is freed. The new attribute set
  // stays in place, empty, although the result is false.
  if (collection == nullptr || size == nullptr) {
    PB_LOG(log::error, function, "ippNew() return NULL...out of memory?");
    if (collection != nullptr) ippDelete(collection);
    if (size != nullptr) ippDelete(size);
    return false;
  }

  // Without a printer the URI is empty, and the job's URI is then just a slash and the id, such as
  // "/5".
  const std::string printerURI = owner ? owner->printerURI : std::string();
  char jobURI[1024];
  format(jobURI, sizeof jobURI, "%s/%d", printerURI.c_str(), jobID());
  // The converted texts are kept in locals so that the c_str() pointers handed to the IPP library
  // below stay valid during those calls, which copy them.
  const std::string name = row->name.utf8();
  const std::string user = row->user.utf8();
  const std::string documentFormat = row->format.utf8();
  const model::media_ptr media = row->getMedia();
  const model::margins& margins = row->margins;  // never stored: 0 once read back

  ipp_t* set = attributeSet;
  ippAddInteger(set, group, IPP_TAG_INTEGER, "copies", row->copies);
  ippAddString(set, group, IPP_TAG_MIMETYPE, "document-format", nullptr, documentFormat.c_str());
  ippAddInteger(set, group, IPP_TAG_INTEGER, "job-id", jobID());
  ippAddString(set, group, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(set, group, IPP_TAG_NAME, "job-originating-user-name", nullptr, user.c_str());
  ippAddString(set, group, IPP_TAG_URI, "job-printer-uri", nullptr, printerURI.c_str());
  ippAddString(set, group, IPP_TAG_URI, "job-uri", nullptr, jobURI);
  ippAddInteger(set, group, IPP_TAG_ENUM, "print-quality", row->printQuality);

  // A row without media still gets a media-size, of 0 by 0, so the shape of media-col does not
  // depend on the row.
  ippAddInteger(size, group, IPP_TAG_INTEGER, "x-dimension", media ? media->width : 0);
  ippAddInteger(size, group, IPP_TAG_INTEGER, "y-dimension", media ? media->height : 0);
  // Built from the inside out: the size goes into the collection, and the collection into the set
  // at the end.
  ippAddCollection(collection, group, "media-size", size);
  ippAddInteger(collection, group, IPP_TAG_INTEGER, "media-bottom-margin", margins.bottom);
  ippAddInteger(collection, group, IPP_TAG_INTEGER, "media-left-margin", margins.left);
  ippAddInteger(collection, group, IPP_TAG_INTEGER, "media-right-margin", margins.right);
  ippAddInteger(collection, group, IPP_TAG_INTEGER, "media-top-margin", margins.top);
  ippAddCollection(set, group, "media-col", collection);
  ippDelete(size);  // the collections hold their own uses
  ippDelete(collection);

  // Cut to its low 32 bits, since an IPP integer holds no more.
  ippAddInteger(set, group, IPP_TAG_INTEGER, "time-at-creation",
                static_cast<int>(static_cast<uint32_t>(row->timeAtCreation)));
  return true;
}

// Joins two sources: the set made by setupAttributes, and the row as it is stored now. Changes to
// the row's other columns do not show until the set is built again.
void job::getAttributes(cups_array_t* requested, ipp_t* response) {
  if (response == nullptr) return;
  model::job_ptr row = model::job::findByOID(oid);
  // Comes before the row is tested, so a job whose row has gone still answers with its static
  // attributes and lacks only those added below.
  copyAttributes(this, requested, response, 0);
  if (!row) return;
  // Read once, so that the state, its reason and both times in one answer agree.
  const int state = row->state;
  if (wanted(requested, "job-printer-up-time"))
    ippAddInteger(response, group, IPP_TAG_INTEGER, "job-printer-up-time", static_cast<int>(time(nullptr)));
  if (wanted(requested, "job-state")) ippAddInteger(response, group, IPP_TAG_ENUM, "job-state", state);
  if (wanted(requested, "job-state-reasons")) {
    // A state without a reason, such as pending-held, adds nothing even when the attribute was
    // asked for.
    if (const char* reason = stateReason(state))
      ippAddString(response, group, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, reason);
  }
  // At most one of the two times holds a value: a completed job reports 1 here and no-value for
  // processing, a processing job the reverse, and a pending one no-value for both.
  if (wanted(requested, "time-at-completed")) addStateTime(response, "time-at-completed", state, IPP_JSTATE_COMPLETED);
  if (wanted(requested, "time-at-processing"))
    addStateTime(response, "time-at-processing", state, IPP_JSTATE_PROCESSING);
}

}  // namespace airprint
}  // namespace pressbridge
