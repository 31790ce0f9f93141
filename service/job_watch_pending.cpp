// Stands in for the following of Windows jobs until it is written.
#include "service/PressbridgeService.h"

void PressbridgeService::watchJob(pressbridge::smart_ptr<pressbridge::model::printer> printer,
                                  pressbridge::smart_ptr<pressbridge::model::job> job) {}
