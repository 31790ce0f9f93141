#include "data/device.h"

#include "data/json_util.h"

namespace pressbridge {
namespace model {

using ::pressbridge::database::quote;

device::device() = default;

device::device(const smart_ptr<::pressbridge::database::statement>& row)
{
    oid = row->columnInt64(0);
    uuid = row->columnText(1);
    Json::Value root;
    if (json::parse(row->columnText(2), root) && root.isObject()) {
        fromJSON(root);
    } else {
        // An unreadable row reads as the JSON form's defaults.
        std::string kept = uuid;
        fromJSON(Json::Value());
        uuid = kept;
    }
    modified = false;
}

device::~device()
{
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

    Json::Value json;
    toJSON(json);
    std::string sql;
    if (oid == 0) {
        sql = "INSERT INTO device VALUES(NULL";
    } else {
        sql = "REPLACE INTO device VALUES(";
        sql += std::to_string(oid);
    }
    sql += ",'" + quote(uuid) + "'";
    sql += ",'" + quote(json::write(json)) + "');";

    auto& db = ::pressbridge::database::manager::instance();
    if (db.exec(sql) != 0)
        return false;
    if (oid == 0)
        oid = db.lastInsertRowID();
    modified = false;
    return true;
}

void device::toJSON(Json::Value& json)
{
    json["uuid"] = uuid;
    json["host"] = host.utf8();
    json["lastUsed"] = Json::Int64(lastUsed);
}

void device::fromJSON(const Json::Value& json)
{
    uuid = json::text(json, "uuid");
    host = ustring(json::text(json, "host"));
    lastUsed = json::integer64(json, "lastUsed");
}

void device::setHost(const ustring& value)
{
    if (changeText(host, value))
        modified = true;
}

::pressbridge::database::cursor<device> device::all()
{
    return ::pressbridge::database::query<device>("SELECT * FROM " + table() + ";");
}

device_ptr device::findByUUID(const std::string& uuid)
{
    return ::pressbridge::database::first<device>(
        "SELECT * FROM " + table() + " WHERE uuid LIKE '" +
        quote(::pressbridge::database::likeLiteral(uuid)) + "' ESCAPE '\\';");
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
