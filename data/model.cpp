/*
 * Moves model objects between memory and their rows, and gets the tables ready. readRow() and
 * writeRow() handle the columns common to stored classes, while the class's own toJSON() and
 * fromJSON() supply the rest. The oid ties object and row together: zero means no row yet, and a
 * successful insert fills it in. The manager sets up the tables when instance() finds that still
 * pending.
 */
#include "data/model.h"

#include "data/database.h"
#include "data/device.h"
#include "data/job.h"
#include "data/json_util.h"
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

void stored_object::readRow(const smart_ptr<::pressbridge::database::statement>& row, int jsonColumn)
{
    oid = row->columnInt64(0);
    uuid = row->columnText(1);
    Json::Value root;
    if (json::parse(row->columnText(jsonColumn), root)) {
        // Valid JSON that is no object reads as the defaults, uuid included.
        fromJSON(root);
    } else {
        std::string kept = uuid;
        // Reading a null value resets the members to their defaults and can blank the uuid, hence
        // the copy taken before.
        fromJSON(Json::Value());
        uuid = kept;
    }
    modified = false;
}

bool stored_object::writeRow(const std::string& columns)
{
    Json::Value json;
    toJSON(json);
    std::string sql;
    if (oid == 0) {
        sql = "INSERT INTO " + tableName() + " VALUES(NULL";
    } else {
        sql = "REPLACE INTO " + tableName() + " VALUES(";
        sql += std::to_string(oid);
    }
    sql += ",'" + ::pressbridge::database::quote(uuid) + "'";
    sql += columns;
    sql += ",'" + ::pressbridge::database::quote(json::write(json)) + "');";

    auto& db = ::pressbridge::database::manager::instance();
    // On failure oid and modified stay as they were, so a later save attempts the write again.
    if (db.exec(sql) != 0)
        return false;
    if (oid == 0)
        oid = db.lastInsertRowID();
    modified = false;
    return true;
}

void stored_object::change(ustring& member, const ustring& value)
{
    if (member.wide == value.wide)
        return;
    member = value;
    modified = true;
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
    // The steps all run before their results are tested, so one failure does not skip the others;
    // the flag then stays set and the next instance() call tries again.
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
