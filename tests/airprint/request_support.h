// Requests sent to an AirPrint connection on loopback: IPP messages encoded
// by the IPP library, whole HTTP requests around them, answers read back,
// and a spool folder of the test's own.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include "airprint/ipp.h"
#include "airprint/request.h"
#include "airprint/spooler/spooler_win32.h"
#include "connection_support.h"

namespace requesttest {

using namespace airprinttest;
using pressbridge::airprint::request;

// The data folder (and so the spool folder) lives in a folder of the test's.
class spoolEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pb-request-XXXXXX";
    root = mkdtemp(pattern);
    setenv("PB_COMMON_APPDATA", root.c_str(), 1);
    setenv("PB_LOCAL_APPDATA", root.c_str(), 1);
  }
  void TearDown() override {
    std::error_code e;
    std::filesystem::remove_all(root, e);
  }
  std::string root;
};

inline std::string spoolFolder() { return pressbridge::spooler_impl::instance().spoolFolder().utf8(); }

inline std::vector<std::string> spoolFiles() {
  std::vector<std::string> names;
  std::error_code e;
  for (auto& entry : std::filesystem::directory_iterator(spoolFolder(), e)) names.push_back(entry.path().string());
  return names;
}

inline ssize_t appendBytes(void* context, ipp_uchar_t* buffer, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// The encoded form of an IPP message (which it deletes).
inline std::string encode(ipp_t* message) {
  std::string bytes;
  ipp_state_t state;
  do state = ippWriteIO(&bytes, appendBytes, 1, nullptr, message);
  while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
  ippDelete(message);
  return bytes;
}

// A Get-Printer-Attributes request with an attribute of two values (the
// second one has no name) and one with an empty value.
inline std::string sampleIPP() {
  ipp_t* m = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippSetRequestId(m, 7);
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://127.0.0.1:6631/printer/x");
  const char* names[] = {"printer-name", "printer-state"};
  ippAddStrings(m, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, names);
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "");
  return encode(m);
}

inline std::string post(const std::string& body, const std::string& type = "application/ipp") {
  return "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The same body as chunks of one byte each.
inline std::string postOneBytePerChunk(const std::string& body) {
  std::string text = "POST /ipp/print HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n";
  for (char c : body) text += std::string("1\r\n") + c + "\r\n";
  return text + "0\r\n\r\n";
}

struct answer {
  int status = 0;  // 0 when none came
  std::string head;
  std::string body;
  // The IPP status of an IPP answer, else -1.
  int ippStatus() const {
    return body.size() >= 4 ? (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]) : -1;
  }
};

// One answer (an interim one too), the run loop turning meanwhile.
inline answer readAnswer(clientLink& c, std::string& pending, int milliseconds = 3000) {
  answer a;
  runUntil(
      [&] {
        char buffer[8192];
        ssize_t n;
        while ((n = ::recv(c.pair->peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
          pending.append(buffer, static_cast<size_t>(n));
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = pending.substr(0, end + 4);
        size_t length = 0;
        const size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
        if (pending.size() < end + 4 + length) return false;
        a.head = head;
        a.body = pending.substr(end + 4, length);
        a.status = std::stoi(head.substr(9, 3));
        pending.erase(0, end + 4 + length);
        return true;
      },
      milliseconds);
  return a;
}

inline answer roundTrip(clientLink& c, const std::string& text) {
  std::string pending;
  // Large requests go from a thread of their own while the loop reads.
  std::thread sender([&] { c.send(text); });
  answer a = readAnswer(c, pending);
  sender.join();
  return a;
}

// True once the service side has closed, given some time.
inline bool closesSoon(clientLink& c) {
  return runUntil([&] { return c.peerSeesEnd() || c.closedCalls > 0; }, 2000);
}

inline smart_ptr<request> lastRequest(clientLink& c) {
  if (!c.service || c.service->messages.empty()) return smart_ptr<request>();
  return smart_ptr<request>(static_cast<request*>(c.service->messages.back().get()));
}

}  // namespace requesttest
