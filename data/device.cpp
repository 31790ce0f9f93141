/*
 * Keeps devices as table rows made of a uuid and a JSON text that carries the fields. Changes stay
 * in memory until save() finds modified set and writes the row; the destructor does the same for a
 * device that already has one.
 */
#include "data/device.h"

#include "data/json_util.h"

namespace pressbridge {
namespace model {

device::device() = default;

device::device(const smart_ptr<::pressbridge::database::statement>& row)
{
    // Column 2 is json, after oid (0) and uuid (1) in createTable's order.
    readRow(row, 2);
}

device::~device()
{
    // A device that was never stored (oid 0) is dropped without being written.
    if (oid != 0)
        device::save();
}

const std::string& device::table()
{
    static const std::string name("device");
    return name;
}

const std::string& device::tableName() const
{
    return table();
}

bool device::save()
{
    if (!modified)
        return true;
    return writeRow("");
}

void device::toJSON(Json::Value& json)
{
    json["uuid"] = uuid;
    json["host"] = host.utf8();
    json["lastUsed"] = Json::Int64(lastUsed);
}

void device::fromJSON(const Json::Value& json)
{
    // Assigned directly instead of through a setter, so reading does not itself set modified.
    uuid = json::text(json, "uuid");
    host = ustring(json::text(json, "host"));
    lastUsed = json::integer64(json, "lastUsed");
}

void device::setHost(const ustring& value)
{
    change(host, value);
}

::pressbridge::database::cursor<device> device::all()
{
    return ::pressbridge::database::all<device>();
}

device_ptr device::findByUUID(const std::string& uuid)
{
    return ::pressbridge::database::firstLike<device>("uuid", uuid);
}

bool device::createTable()
{
    auto& db = ::pressbridge::database::manager::instance();
    db.exec("CREATE TABLE IF NOT EXISTS device(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, json TEXT);");
    db.exec("CREATE INDEX IF NOT EXISTS device_uuid_idx ON device(uuid);");
    return true;
}

} // namespace model
} // namespace pressbridge
