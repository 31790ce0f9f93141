// IPP operation dispatch: the checks every request passes, the access list,
// and the operations that read printers and jobs.
#include "airprint/request.h"

namespace pressbridge {
namespace airprint {

namespace {
constexpr int statusInternalError = 0x0500;
}  // namespace

// Until the operations are in, every IPP request gets a well-formed failure
// so that the client is answered and the connection goes on.
void request::processIPP() { sendIPP(newIPPResponse(statusInternalError, "Internal error.")); }

}  // namespace airprint
}  // namespace pressbridge
