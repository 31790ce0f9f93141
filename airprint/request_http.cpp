// The plain HTTP resources beside IPP: the probes devices send with HEAD and
// OPTIONS, and the job listing.
#include "airprint/request.h"

namespace pressbridge {
namespace airprint {

void request::sendResource() {
  // The target "/" parses to an empty path.
  const std::string path = target.path.empty() ? "/" : target.path;
  switch (method) {
    case HTTP_GET:
      // The job listing comes with the HTTP resources.
      sendStatus(newResponse(), 404);
      break;
    case HTTP_HEAD:
      if (path == "/icon.png")
        sendStatus(newResponse(), 200, http::mimeImagePNG);
      else if (path == "/")
        sendStatus(newResponse(), 200, http::mimeTextHTML);
      else
        sendStatus(newResponse(), 404);
      break;
    default:
      sendStatus(newResponse(), 200);
      break;
  }
}

}  // namespace airprint
}  // namespace pressbridge
