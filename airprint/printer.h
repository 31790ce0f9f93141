// A shared printer as an IPP printer: its URIs, its attribute set and its
// DNS-SD announcement, all built from its stored row, read afresh whenever
// the row changes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <dns_sd.h>
#include "airprint/encoded_set.h"
#include "airprint/object.h"
#include "data/printer.h"

namespace pressbridge {
namespace airprint {

class printer : public object {
 public:
  // Formats kept from the row; further ones are logged and left out.
  static constexpr size_t maxFormats = 100;

  // Computes the URIs and the format copies and announces the printer when
  // its row is enabled. The caller builds the attribute set next.
  explicit printer(int64_t oid);
  // Withdraws the announcement.
  ~printer() override;

  bool setupAttributes() override;
  void getAttributes(cups_array_t* requested, ipp_t* response) override;
  // An attribute computed for each answer: integers (or enums) or strings.
  struct liveAttribute {
    ipp_tag_t tag;
    const char* name;
    std::vector<int> integers;
    std::vector<std::string> strings;
  };
  // Those `requested` wants (all of them for allAttributes()), in the order
  // getAttributes adds them after the set's.
  std::vector<liveAttribute> liveAttributes(cups_array_t* requested) const;
  void addLiveAttributes(cups_array_t* requested, ipp_t* response);
  // The wire form of the answer getAttributes would make of `head` (its
  // header and operation attributes): the wanted ranges of the encoded set,
  // then the live attributes. False when the set could not be encoded.
  bool encodeAnswer(cups_array_t* requested, ipp_t* head, std::string& out);
  // A new set, and the announcement withdrawn and renewed when enabled.
  void refresh() override;

  void update();
  // Announces the printer unless it already is; failures are logged.
  void advertise();
  void buildTXTRecord(TXTRecordRef* txt);
  void withdraw();

  // The port in the printers' URIs and announcements.
  static int ippPort();
  // The most copies a job gets (copies-supported's upper bound).
  static int maxCopies(const model::printer& row);
  // The URF value of the TXT record and of urf-supported, comma-separated.
  static std::string urfSupported(const model::printer& row);

  // The stored row as last read: requests look at it instead of reading
  // and parsing the row again.
  const model::printer_ptr& currentRow() const { return row; }
  // What "all" stands for: every attribute but media-col-database, which a
  // client names when it wants it. Null before the set is built; the
  // printer keeps it.
  cups_array_t* allAttributes() const { return allNames; }

  const int64_t oid;
  std::string printerURI;
  std::string moreInfoURI;
  std::string resource;  // "/printer/" + the row's uuid
  std::vector<std::string> formatTexts;  // at most maxFormats
  std::string pdlList;
  DNSServiceRef dnsService;

 private:
  // Read in update and setupAttributes. It cannot go stale: every write to
  // the printer table goes through the database's update hook, whose
  // observer (manager::objectWasUpdated) calls refresh, which reads it
  // again before the next request is served on this thread.
  model::printer_ptr row;
  cups_array_t* allNames = nullptr;  // refers to the set's names
  encoded_set encoded;               // the set's wire form
  // What is derived from a new set: allNames and the encoded form.
  void indexSet();
};

}  // namespace airprint
}  // namespace pressbridge
