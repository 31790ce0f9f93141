// The AirPrint printer's URIs and its DNS-SD announcement with the TXT record.
#include "airprint/printer.h"

#include <arpa/inet.h>
#include "core/log.h"
#include "core/uri.h"
#include "core/utility.h"
#include "service/reactor.h"

namespace pressbridge {
namespace airprint {

namespace {

// Derives a printer's addresses and format list from its row and keeps its DNS-SD registration in
// step with that row. update does both on construction; refresh rebuilds the attribute set and
// then renews the registration, because a registered record is not changed in place. A non-null
// dnsService means the printer is registered, and advertise and withdraw both rely on that.
// encodeAnswer writes an attribute answer straight from the encoded set, without copying
// attributes into a message.
constexpr const char* serviceType = "_ipp._tcp,_universal";
constexpr const char* serviceDomain = "local.";
// A TXT entry is one length byte and "key=value".
constexpr size_t txtEntryLimit = 255;

// Ignores the outcome reported later; advertise looks only at the error the registration call
// itself returns.
void noReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*, const char*, void*) {}

// The length byte is not part of the 255, but the "=" is: "pdl" leaves 255 - 3 - 1 = 251 bytes.
size_t valueRoom(const char* key) { return txtEntryLimit - std::char_traits<char>::length(key) - 1; }

// A text value cut at a UTF-8 character boundary to what the entry can hold.
void setText(TXTRecordRef* txt, const char* key, const std::string& value) {
  size_t length = value.size();
  const size_t room = valueRoom(key);
  if (length > room) {
    length = room;
    // Back up over continuation bytes to the start of the cut character.
    while (length > 0 && (static_cast<unsigned char>(value[length]) & 0xC0) == 0x80) --length;
  }
  // The cast loses nothing, since the room is below 255.
  TXTRecordSetValue(txt, key, static_cast<uint8_t>(length), value.data());
}

// The formats that fit whole.
std::string fittingList(const std::string& list, size_t room) {
  if (list.size() <= room) return list;
  // The search starts at index room, because a comma exactly there ends a list of exactly room
  // bytes. With "application/pdf,image/urf" and room 20 the comma at 15 is found and
  // "application/pdf" remains. When even the first format is too long the result is empty.
  const size_t comma = list.rfind(',', room);
  return comma == std::string::npos ? std::string() : list.substr(0, comma);
}

}  // namespace

int printer::ippPort() {
  if (reactor::instance != nullptr && reactor::instance->ippPort != 0) return reactor::instance->ippPort;
  return reactor::servicePort;
}

// dnsService must be null before update runs, or advertise would take the printer for registered.
printer::printer(int64_t oid) : oid(oid), dnsService(nullptr) { update(); }

printer::~printer() {
  PB_LOG(log::verbose, "pressbridge::airprint::printer::~printer", "in printer::~printer() for uri = %s",
         resource.c_str());
  if (dnsService != nullptr) PB_LOG(log::verbose, "pressbridge::airprint::printer::~printer", "DNSServiceRefDeallocate");
  withdraw();
  // The array points at names inside the set, which the base destructor deletes after this.
  cupsArrayDelete(allNames);
}

void printer::withdraw() {
  if (dnsService == nullptr) return;
  DNSServiceRefDeallocate(dnsService);
  // Makes a second call harmless and lets advertise register again.
  dnsService = nullptr;
}

void printer::update() {
  row = model::printer::findByOID(oid);
  // Without a row the addresses stay as they are and nothing is announced.
  if (!row) return;
  resource = "/printer/" + row->uuid;
  const std::string host = uri::escape(hostName().utf8());
  const std::string port = std::to_string(ippPort());
  printerURI = "ipp://" + host + ":" + port + resource;
  // A page a phone opens (printer-more-info, the TXT adminurl): the bare
  // name resolves only on this computer.
  moreInfoURI = "http://" + uri::escape(localHostName().c_str()) + ":" + port + resource;

  formatTexts.clear();
  pdlList.clear();
  for (const std::string& format : row->formats) {
    if (formatTexts.size() == maxFormats) {
      PB_LOG(log::warning, "pressbridge::airprint::printer::update", "format '%s' of printer '%s' left out",
             format.c_str(), row->displayName.c_str());
      // Going on instead of stopping logs each format that is left out.
      continue;
    }
    if (!formatTexts.empty()) pdlList += ",";
    pdlList += format;
    formatTexts.push_back(format);
  }

  if (row->enabled)
    advertise();
  else
    withdraw();
}

void printer::refresh() {
  // Has to come first: the enabled test and the TXT record below use the row it reads.
  setupAttributes();  // reads the row again
  // advertise returns at once while a registration exists, so the old one must go before the new
  // record can be published.
  withdraw();
  if (row && row->enabled) advertise();
}

bool printer::encodeAnswer(cups_array_t* requested, ipp_t* head, std::string& out) {
  if (encoded.empty() || !encoded_set::encode(head, out) || out.empty()) return false;
  out.pop_back();  // the end tag: the printer's attributes follow
  ipp_tag_t group = IPP_TAG_ZERO;
  // Ends as the group of the head's last attribute, which is where the appended bytes carry on.
  for (ipp_attribute_t* a = ippFirstAttribute(head); a != nullptr; a = ippNextAttribute(head)) group = ippGetGroupTag(a);
  // Comparing the pointer is enough to recognise the printer's own full list, and spares a lookup
  // for each name.
  if (requested != nullptr && requested == allNames)
    encoded.appendAll(out, group);
  else
    encoded.append(requested, out, group);
  for (const liveAttribute& a : liveAttributes(requested)) {
    if (!a.integers.empty())
      encoded_set::appendIntegers(out, group, IPP_TAG_PRINTER, a.tag, a.name, a.integers);
    else
      encoded_set::appendStrings(out, group, IPP_TAG_PRINTER, a.tag, a.name, a.strings);
  }
  out += static_cast<char>(IPP_TAG_END);
  return true;
}

void printer::buildTXTRecord(TXTRecordRef* txt) {
  if (!row) return;
  const bool duplex = (row->duplex & 1) != 0;
  setText(txt, "txtvers", "1");
  setText(txt, "qtotal", "1");
  setText(txt, "priority", "0");
  setText(txt, "Color", (row->color & 1) ? "T" : "F");
  setText(txt, "Duplex", duplex ? "T" : "F");
  setText(txt, "Copies", "T");
  for (const char* key : {"Staple", "Collate", "Punch", "Bind", "Sort", "Scan"}) setText(txt, key, "F");
  setText(txt, "UUID", row->uuid);
  const std::string make = row->make.utf8();
  const std::string model = row->model.utf8();
  if (!make.empty() && !model.empty()) {
    setText(txt, "product", "(" + make + " " + model + ")");
    setText(txt, "ty", make + " " + model);
  }
  if (!row->acl.empty()) setText(txt, "air", "username,password");
  setText(txt, "URF", urfSupported(*row));
  setText(txt, "pdl", fittingList(pdlList, valueRoom("pdl")));
  // The value goes without the leading slash: "/printer/x" becomes "printer/x".
  setText(txt, "rp", resource.empty() ? resource : resource.substr(1));
  // The printer-more-info page; a cut address would lead nowhere.
  if (!moreInfoURI.empty() && moreInfoURI.size() <= valueRoom("adminurl")) setText(txt, "adminurl", moreInfoURI);
  const std::string location = row->location.utf8();
  if (!location.empty()) setText(txt, "note", location);
}

void printer::advertise() {
  if (dnsService != nullptr) return;
  TXTRecordRef txt;
  // With no buffer given the library allocates one as entries are added, hence the deallocation at
  // the end.
  TXTRecordCreate(&txt, 0, nullptr);
  buildTXTRecord(&txt);
  if (row) {
    // The part of the type after the comma is a subtype, which clients can browse for on its own.
    // The port has to be in network byte order.
    const DNSServiceErrorType result =
        DNSServiceRegister(&dnsService, 0, 0, row->displayName.c_str(), serviceType, serviceDomain, nullptr,
                           htons(static_cast<uint16_t>(ippPort())), TXTRecordGetLength(&txt),
                           TXTRecordGetBytesPtr(&txt), noReply, this);
    if (result != kDNSServiceErr_NoError) {
      PB_LOG(log::error, "pressbridge::airprint::printer::advertise", "unable to advertise (%d) printer '%s'\n",
             static_cast<int>(result), row->displayName.c_str());
      // Keeps withdraw from releasing a registration that failed, and lets a later call try again.
      dnsService = nullptr;
    }
  }
  // Runs only after the registration, which reads the record's bytes, and also when there was no
  // row or an error.
  TXTRecordDeallocate(&txt);
}

}  // namespace airprint
}  // namespace pressbridge
