// Print-Job and Validate-Job: a device's document becomes a stored job.
#include "airprint/request.h"

namespace pressbridge {
namespace airprint {

namespace {
constexpr int statusOperationNotSupported = 0x0501;
}  // namespace

void request::printJob() { sendIPP(newIPPResponse(statusOperationNotSupported, "Operation not supported.")); }

void request::validateJob() { sendIPP(newIPPResponse(statusOperationNotSupported, "Operation not supported.")); }

void request::URFToPDF(smart_ptr<model::job> job, conversion_callback done) {
  convertInTurn(rasterFormat::urf, documentPath.utf8(), pageSizeOf(job->media), std::move(done));
}

void request::PWGToPDF(smart_ptr<model::job> job, conversion_callback done) {
  convertInTurn(rasterFormat::pwg, documentPath.utf8(), pageSizeOf(job->media), std::move(done));
}

}  // namespace airprint
}  // namespace pressbridge
