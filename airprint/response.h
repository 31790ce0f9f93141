// One HTTP answer on an AirPrint connection, interim or final, plain text or
// an encoded IPP message, written with its fixed set of headers.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include "airprint/ipp.h"
#include "airprint/connection.h"
#include "core/http.h"

namespace pressbridge {
namespace airprint {

class response : public http::message {
 public:
  // Takes ownership of `ipp` (may be null).
  response(smart_ptr<airprint::connection> connection, uint16_t method, uint16_t httpMajor, uint16_t httpMinor,
           bool keepAlive, ipp_t* ipp);
  ~response() override;

  // Writes the whole answer; an empty content type means none. Entries of
  // `headers` go out after the fixed ones of a final answer. False only
  // when writing raised an exception.
  bool send(int status, std::string contentType);

  smart_ptr<airprint::connection> connection;
  uint16_t method;  // the parser's numbering: 1 is GET
  uint16_t httpMajor;
  uint16_t httpMinor;
  bool keepAlive;
  std::ostringstream head;
  std::string body;
  ipp_t* ipp;
  // The IPP body already encoded; when set it is sent instead of `ipp`.
  std::string encodedIPP;

 private:
  void flush();
  static ssize_t writeIPP(void* context, ipp_uchar_t* buffer, size_t length);
};

}  // namespace airprint
}  // namespace pressbridge
