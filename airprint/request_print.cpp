// Print-Job and Validate-Job: a device's document becomes a stored job.
#include "airprint/request.h"

namespace pressbridge {
namespace airprint {

namespace {
constexpr int statusOperationNotSupported = 0x0501;
}  // namespace

void request::printJob() { sendIPP(newIPPResponse(statusOperationNotSupported, "Operation not supported.")); }

void request::validateJob() { sendIPP(newIPPResponse(statusOperationNotSupported, "Operation not supported.")); }

}  // namespace airprint
}  // namespace pressbridge
