#include "data/model.h"

#include "data/database.h"
#include "data/device.h"
#include "data/job.h"
#include "data/media.h"
#include "data/printer.h"

namespace pressbridge {
namespace model {

object::~object() = default;

Json::Value object::asJSON()
{
    Json::Value json;
    toJSON(json);
    return json;
}

namespace {
manager theManager;
}

manager::manager() = default;

manager::~manager() = default;

manager& manager::instance()
{
    if (theManager.needsInitialization)
        theManager.applicationWillInitialize();
    return theManager;
}

int manager::applicationWillInitialize()
{
    if (!needsInitialization)
        return 0;
    bool printers = printer::createTable();
    bool jobs = job::createTable();
    bool devices = device::createTable();
    int sizes = media::count();
    if (printers && jobs && devices && sizes != 0)
        needsInitialization = 0;
    return needsInitialization;
}

int manager::applicationDidInitialize()
{
    return needsInitialization;
}

void manager::applicationWillTerminate() {}

} // namespace model
} // namespace pressbridge
