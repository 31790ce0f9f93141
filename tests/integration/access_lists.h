// Printers whose access list is the test's local account, and the
// Get-Printer-Attributes requests with Basic credentials that the logon
// tests send to them.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>
#include "integration/ipp_bytes.h"
#include "integration/ipp_service.h"

namespace ipptest {

inline std::string base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  return out;
}

// A Get-Printer-Attributes of the resource on the host ("127.0.0.1",
// "[fd00::1]"), with Basic credentials when given, as it goes on the wire.
inline std::string getPrinterAttributes(const std::string& host, const std::string& resource,
                                        const std::string& credentials = "") {
  const std::string uri = "ipp://" + host + ":" + std::to_string(port) + resource;
  const std::string body = std::string("\x02\x00\x00\x0b\x00\x00\x00\x01\x01", 9) +
                           ippAttribute(0x47, "attributes-charset", "utf-8") +
                           ippAttribute(0x48, "attributes-natural-language", "en") +
                           ippAttribute(0x45, "printer-uri", uri) + std::string("\x03", 1);
  std::string head = "POST " + resource + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/ipp\r\n";
  if (!credentials.empty()) head += "Authorization: Basic " + base64(credentials) + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The program with a local account to log on as; a test publishes the
// printers it guards.
class accessListService : public ippService {
 protected:
  void SetUp() override {
    ippService::SetUp();
    if (HasFatalFailure()) return;
    needAccount();
  }

  // Publishes a desktop row with the access list, its resource into
  // `resource`; the result code.
  int publishWithList(const std::string& name, const std::vector<std::string>& acl, int id) {
    Json::Value desk;
    for (const char* key : {"location", "make", "model", "color", "duplex", "copy", "formats", "media", "state"})
      desk[key] = rows.at("pressbridge-mono")[key];
    desk["uuid"] = "6e0c3b1e-0000-4000-8000-" + std::to_string(100000000000 + getpid() * 10 + id % 10);
    desk["name"] = name;
    desk["displayName"] = name + "-" + std::to_string(getpid());
    desk["action"] = 0;
    desk["enabled"] = false;
    for (const auto& n : acl) desk["acl"].append(n);
    Json::Value request;
    request["method"] = "updatePrinter";
    request["params"].append(desk);
    request["id"] = id;
    const Json::Value answer = link->ask(request, id);
    resource = "/printer/" + desk["uuid"].asString();
    return answer["result"][0].isInt() ? answer["result"][0].asInt() : -1;
  }

  std::string resource;
};

}  // namespace ipptest
