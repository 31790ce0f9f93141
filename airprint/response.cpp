// The exact bytes of the AirPrint answers.
#include "airprint/response.h"

#include <ctime>
#include <exception>
#include "core/log.h"
#include "core/utility.h"

namespace pressbridge {
namespace airprint {

namespace {

// Builds one HTTP answer as text in the head stream and writes it to the connection. send() puts
// status line, headers and body into head, choosing between the interim answers, the 401, an IPP
// message and plain text, and flush() passes the collected bytes on. ippWriteIO encodes an IPP
// message into the same stream through the writeIPP callback. The 401 and the final answers then
// report answerWasSent() to the connection; 100 and 101 return without it, as more is to follow
// them.
constexpr const char* crlf = "\r\n";
constexpr uint16_t methodGET = HTTP_GET;

}  // namespace

response::response(smart_ptr<airprint::connection> connection, uint16_t method, uint16_t httpMajor,
                   uint16_t httpMinor, bool keepAlive, ipp_t* ipp)
    : connection(std::move(connection)),
      method(method),
      httpMajor(httpMajor),
      httpMinor(httpMinor),
      keepAlive(keepAlive),
      ipp(ipp) {}

response::~response() {
  if (ipp != nullptr) ippDelete(ipp);
}

void response::flush() {
  const std::string bytes = head.str();
  if (bytes.empty() || !connection) return;
  // Emptying head lets the same object send a 100 and then its final answer without repeating the
  // interim bytes.
  if (connection->send(bytes.data(), static_cast<int>(bytes.size()), 0) > 0) head.str(std::string());
}

// The library hands over one attribute at a time; collected, the answer
// goes out in one write instead of a segment per attribute.
ssize_t response::writeIPP(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* self = static_cast<response*>(context);
  self->head.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(length));
  // The full length tells the library that the bytes were taken; -1 makes ippWriteIO return
  // IPP_STATE_ERROR, which ends the loop in send().
  return self->head ? static_cast<ssize_t>(length) : -1;
}

bool response::send(int status, std::string contentType) {
  try {
    head << "HTTP/" << httpMajor << "." << httpMinor;
    if (status == 100) {
      head << " 100 Continue" << crlf << crlf;
      flush();
      return true;
    }
    if (status == 101) {
      // One Connection header: a client may take only the first of two.
      head << " 101" << crlf << "Connection: Upgrade, Keep-Alive" << crlf << "Upgrade: TLS/1.0, HTTP/1.1" << crlf
           << "Keep-Alive: timeout=10" << crlf << "Content-Length: 0" << crlf << crlf;
      flush();
      return true;
    }
    if (status == 401) {
      head << " 401 Authorization Required" << crlf << "WWW-Authenticate: Basic realm=\"Secure Area\"" << crlf
           << "Connection: Keep-Alive" << crlf << "Keep-Alive: timeout=10" << crlf << "Content-Length: 0" << crlf
           << crlf;
      flush();
      if (connection) connection->answerWasSent();
      return true;
    }
    // An error without a content type gets a short text in place of body: 404 sends "404 - ", its
    // status text and a newline. A 200 without one goes out empty.
    if (contentType.empty() && status != 200) {
      char text[1024];
      format(text, sizeof text, "%d - %s\n", status, http::statusText(status).c_str());
      body = text;
      contentType = http::mimeTextPlain;
    }
    head << " " << status << " " << http::statusText(status) << crlf;
    head << "Date: " << httpGetDateString(time(nullptr)) << crlf;
    if (keepAlive && httpMajor >= 1) head << "Connection: Keep-Alive" << crlf << "Keep-Alive: timeout=10" << crlf;
    if (method == methodGET) head << "Allow: GET, HEAD, OPTIONS, POST" << crlf;
    // What the caller adds (a 503's Retry-After).
    for (const auto& header : headers) head << header.first << ": " << header.second << crlf;
    if (contentType == http::mimeApplicationIPP) {
      // The length has to precede the body, so ippLength() computes it before anything is encoded.
      // With neither form of the message it is 0.
      const size_t length = !encodedIPP.empty() ? encodedIPP.size() : ipp ? ippLength(ipp) : 0;
      head << "Content-Type: " << contentType << crlf << "Content-Length: " << length << crlf << crlf;
      if (!encodedIPP.empty()) {
        head.write(encodedIPP.data(), static_cast<std::streamsize>(encodedIPP.size()));
      } else if (ipp != nullptr && connection) {
        // From the idle state ippWriteIO starts again at the message header, whatever state the
        // message was left in.
        ippSetState(ipp, IPP_STATE_IDLE);
        ipp_state_t state;
        do {
          state = ippWriteIO(this, writeIPP, 1, nullptr, ipp);
        } while (state != IPP_STATE_DATA && state != IPP_STATE_ERROR);
      }
      flush();
    } else if (!contentType.empty()) {
      head << "Content-Type: " << contentType << "; charset=utf-8" << crlf << "Content-Length: " << body.size()
           << crlf << crlf;
      head << body;
      flush();
    } else {
      head << "Content-Length: 0" << crlf << crlf;
      flush();
    }
    if (connection) connection->answerWasSent();
    return true;
  } catch (const std::exception&) {
  } catch (...) {
  }
  // Both handlers fall through to here, so an exception becomes a false result; head may then hold
  // part of an answer.
  PB_LOG(log::info, "pressbridge::airprint::response::send", "response::send() returns false");
  return false;
}

}  // namespace airprint
}  // namespace pressbridge
