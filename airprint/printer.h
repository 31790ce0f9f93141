// A shared printer as an IPP printer: its URIs, its attribute set and its
// DNS-SD announcement, all built from its stored row, read afresh each time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <dns_sd.h>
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

  const int64_t oid;
  std::string printerURI;
  std::string moreInfoURI;
  std::string resource;  // "/printer/" + the row's uuid
  std::vector<std::string> formatTexts;  // at most maxFormats
  std::string pdlList;
  DNSServiceRef dnsService;
};

}  // namespace airprint
}  // namespace pressbridge
