// The plain HTTP resources beside IPP: the probes devices send with HEAD and
// OPTIONS, and the job listing, which only this computer may read.
#include "airprint/request.h"

#include "airprint/manager.h"
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include "core/log.h"
#include "core/socket.h"
#include "core/system_accounts.h"
#include "data/job.h"
#include "data/json_util.h"
#include "data/printer.h"

namespace pressbridge {
namespace airprint {

namespace {

const std::string mimeApplicationJSON = "application/json";
constexpr const char* crlf = "\r\n";

// The leading decimal digits; false when the number cannot be a job id.
bool leadingNumber(const std::string& text, int& value) {
  int64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
    if (number > std::numeric_limits<int>::max()) return false;
  }
  value = static_cast<int>(number);
  return true;
}

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t sequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t lowest;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, lowest = 0x80;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, lowest = 0x800;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, lowest = 0x10000;
  else return 0;
  if (at + length > text.size()) return 0;
  uint32_t code = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  // Not characters of XML.
  if (code == 0xfffe || code == 0xffff) return 0;
  return length;
}

// A cell's text for the page: the three markup characters as entities, and
// whatever would make the page ill-formed (bytes that are no UTF-8, control
// characters) as the replacement character, so that any parser reads it.
void appendEscaped(std::string& page, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t length = sequenceLength(text, i);
    if (length == 0 || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      page += "\xef\xbf\xbd";
      i += length == 0 ? 1 : length;
      continue;
    }
    if (c == '&') page += "&amp;";
    else if (c == '<') page += "&lt;";
    else if (c == '>') page += "&gt;";
    else page.append(text, i, length);
    i += length;
  }
}

// The page's lines end in CR LF.
void appendLine(std::string& page, const char* line) {
  page += line;
  page += crlf;
}

void appendCell(std::string& page, const std::string& text) {
  page += "<TD>";
  appendEscaped(page, text);
  appendLine(page, "</TD>");
}

void sendJobListing(request& asked);
void sendPrinterPage(request& asked, const smart_ptr<printer>& shared);

}  // namespace

void request::sendResource() {
  // The target "/" parses to an empty path.
  const std::string path = target.path.empty() ? "/" : target.path;
  switch (method) {
    case HTTP_GET: {
      // A printer's printer-more-info page.
      smart_ptr<airprint::printer> shared;
      if (path.rfind("/printer/", 0) == 0) {
        manager& printers = manager::instance;
        if (printers.needsInitialization) printers.applicationWillInitialize();
        for (const auto& p : printers.printers)
          if (p && p->resource == path) shared = p;
      }
      if (path == "/job")
        sendJobListing(*this);
      else if (shared)
        sendPrinterPage(*this, shared);
      else
        sendStatus(newResponse(), 404);
      break;
    }
    case HTTP_HEAD:
      if (path == "/icon.png")
        sendStatus(newResponse(), 200, http::mimeImagePNG);
      else if (path == "/")
        sendStatus(newResponse(), 200, http::mimeTextHTML);
      else
        // A typed answer keeps the error text out: an answer to HEAD has no body.
        sendStatus(newResponse(), 404, http::mimeTextPlain);
      break;
    default:
      sendStatus(newResponse(), 200);
      break;
  }
}

namespace {

// The printer's name, location, make and model and state, for a browser.
void sendPrinterPage(request& asked, const smart_ptr<printer>& shared) {
  model::printer_ptr row = model::printer::findByOID(shared->oid);
  smart_ptr<response> answer = asked.newResponse();
  if (!answer) return;
  if (!row) {
    answer->send(404, std::string());
    return;
  }
  static const char* const states[] = {"idle", "processing", "stopped"};
  const char* state = row->state >= 3 && row->state <= 5 ? states[row->state - 3] : "unknown";
  std::string& page = answer->body;
  appendLine(page, "<!DOCTYPE html>");
  appendLine(page, "<HTML>");
  appendLine(page, "<BODY>");
  appendLine(page, "<TABLE>");
  const std::pair<const char*, std::string> lines[] = {
      {"Name", row->name.utf8()},
      {"Location", row->location.utf8()},
      {"Make and model", std::string(row->make.utf8()) + " " + row->model.utf8()},
      {"State", state},
  };
  for (const auto& line : lines) {
    appendLine(page, "<TR>");
    appendCell(page, line.first);
    appendCell(page, line.second);
    appendLine(page, "</TR>");
  }
  appendLine(page, "</TABLE>");
  appendLine(page, "</BODY>");
  appendLine(page, "</HTML>");
  answer->send(200, http::mimeTextHTML);
}

void sendJobListing(request& asked) {
  smart_ptr<response> answer = asked.newResponse();
  if (!answer) return;
  // The listing names every device, user and document: not for the network.
  if (!asked.connection || !isLoopbackAddress(asked.connection->peerAddress)) {
    answer->send(403, std::string());
    return;
  }
  // Nor for a service's account (the renderer's): only people see it.
  asked.connection->findPeerAccount();
  if (isSystemAccount(asked.connection->peerUid)) {
    PB_LOG(log::warning, "pressbridge::airprint::request::sendResource", "refused /job to system account %lld",
           asked.connection->peerUid);
    answer->send(403, std::string());
    return;
  }

  const std::string& internalID = asked.target.query("internalID");
  database::cursor<model::job> jobs;
  int platformID = 0;
  if (internalID.empty())
    jobs = model::job::all();
  else if (leadingNumber(internalID, platformID))
    jobs = model::job::allWhere("internalID", platformID);

  if (http::isMediaType(asked.contentType, mimeApplicationJSON)) {
    Json::Value list;
    for (model::job_ptr job = jobs.current(); job; job = jobs.next()) list.append(job->asJSON());
    answer->body = model::json::write(list);
    answer->send(200, mimeApplicationJSON);
    return;
  }

  std::string& page = answer->body;
  appendLine(page,
             "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
             "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">");
  appendLine(page, "<HTML xmlns=\"http://www.w3.org/1999/xhtml\">");
  appendLine(page, "<BODY>");
  appendLine(page, "<TABLE>");
  // Most jobs share a few printers: each is looked up once.
  std::map<std::string, std::string> displayNames;
  for (model::job_ptr job = jobs.current(); job; job = jobs.next()) {
    auto known = displayNames.find(job->printerID);
    if (known == displayNames.end()) {
      model::printer_ptr printer = model::printer::findByUUID(job->printerID);
      known = displayNames.emplace(job->printerID, printer ? printer->displayName : std::string()).first;
    }
    appendLine(page, "<TR>");
    appendCell(page, known->second);
    appendCell(page, job->name.utf8());
    appendCell(page, std::to_string(job->oid));
    appendCell(page, std::to_string(job->platformID));
    appendLine(page, "</TR>");
  }
  appendLine(page, "</TABLE>");
  appendLine(page, "</BODY>");
  appendLine(page, "</HTML>");
  answer->send(200, http::mimeTextHTML);
}

}  // namespace

}  // namespace airprint
}  // namespace pressbridge
