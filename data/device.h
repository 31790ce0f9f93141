// A device that printed through the service, keyed by its Ethernet address.
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"
#include "core/ustring.h"
#include "data/database.h"
#include "data/model.h"

namespace pressbridge {
namespace model {

class device;
using device_ptr = smart_ptr<device>;

class device : public stored_object {
public:
    ustring host;
    int64_t lastUsed = 0;   // seconds since 1970 UTC

    device();
    // Reads the row the statement stands on (SELECT * FROM device).
    explicit device(const smart_ptr<::pressbridge::database::statement>& row);
    device(const device&) = delete;
    device& operator=(const device&) = delete;
    ~device() override;

    static const std::string& table();
    const std::string& tableName() const override;
    bool save() override;

    void toJSON(Json::Value& json) override;
    void fromJSON(const Json::Value& json) override;

    void setHost(const ustring& value);

    static ::pressbridge::database::cursor<device> all();
    // Letter case is ignored; "%" and "_" match only themselves.
    static device_ptr findByUUID(const std::string& uuid);

    static bool createTable();
};

} // namespace model
} // namespace pressbridge
