/*
 * Keeps print jobs as table rows: the JSON text carries the job's fields, while a few of them are
 * repeated as columns so that SQL can select and sort by them. Setters change the object in
 * memory, and save() or the destructor writes it. A job counts as ended from state 7 on; saving
 * such a job gives it a place in the order of ending and then trims the oldest ended rows.
 */
#include "data/job.h"

#include "data/json_util.h"

namespace pressbridge {
namespace model {

using ::pressbridge::database::quote;

job::job() = default;

job::job(const smart_ptr<::pressbridge::database::statement>& row)
{
    // Counted in createTable's order: oid 0, uuid 1, deviceID 2, printerID 3, id 4, internalID 5,
    // state 6, json 7. A column put in before json shifts this number.
    readRow(row, 7);
}

job::~job()
{
    // Writes changes still pending on a stored job; one that never got a row is dropped.
    if (oid != 0)
        job::save();
}

const std::string& job::table()
{
    static const std::string name("job");
    return name;
}

const std::string& job::tableName() const
{
    return table();
}

bool job::save()
{
    if (!modified)
        return true;
    // The column id holds the order in which jobs ended (0 while a job has
    // not), so that the oldest ended ones can go.
    const bool ended = state >= 7;
    std::string order = "0";
    if (ended) {
        const std::string next = "(SELECT IFNULL(MAX(id), 0) + 1 FROM " + table() + ")";
        // A job that had already ended keeps its place. If the highest id is 41, a job ending now
        // gets 42, and saving it again finds 42 in its row and keeps it. A row still below state 7
        // or at id 0 yields NULL, so COALESCE takes the next number. In a table without rows that
        // is 1.
        order = oid == 0 ? next
                         : "COALESCE((SELECT id FROM " + table() + " WHERE oid = " + std::to_string(oid) +
                               " AND state >= 7 AND id > 0), " + next + ")";
    }
    // The values follow the columns deviceID, printerID, id, internalID and state, so platformID
    // lands in internalID. The order goes in without quotes because it may be a subquery.
    if (!writeRow(",'" + quote(deviceID) + "','" + quote(printerID) + "'," + order + "," +
                  std::to_string(platformID) + "," + std::to_string(state)))
        return false;
    // Only after the row is written, so that the job just ended is counted among the newest.
    if (ended)
        removeOldEnded();
    return true;
}

// Keeps the maxEndedJobs ended rows with the highest id, the higher oid winning a tie. With a
// limit of 2, ended ids 5, 6 and 7 would leave 6 and 7.
void job::removeOldEnded()
{
    // Jobs not yet ended stay, however old.
    ::pressbridge::database::manager::instance().exec(
        "DELETE FROM " + table() + " WHERE state >= 7 AND oid NOT IN (SELECT oid FROM " + table() +
        " WHERE state >= 7 ORDER BY id DESC, oid DESC LIMIT " + std::to_string(maxEndedJobs) + ");");
}

void job::toJSON(Json::Value& json)
{
    json["uuid"] = uuid;
    json["deviceAddress"] = deviceAddress;
    json["deviceID"] = deviceID.utf8();
    json["printerID"] = printerID;
    json["platformID"] = platformID;
    json["name"] = name.utf8();
    json["user"] = user.utf8();
    json["format"] = format.utf8();
    json["printQuality"] = printQuality;
    json["firstPage"] = firstPage;
    json["lastPage"] = lastPage;
    json["isColor"] = isColor;
    json["orientation"] = orientation;
    json["duplex"] = duplex;
    json["copies"] = copies;
    json["fitToPage"] = fitToPage;
    // Left out when no media was set; fromJSON then gives the job a default one.
    if (media) {
        Json::Value entry;
        media->toJSON(entry);
        json["media"] = entry;
    }
    json["state"] = state;
    json["filename"] = filename.utf8();
    json["timeAtCreation"] = Json::Int64(timeAtCreation);
}

void job::fromJSON(const Json::Value& json)
{
    // The fields are assigned directly, so reading a job does not itself set modified.
    uuid = json::text(json, "uuid");
    deviceAddress = json::text(json, "deviceAddress");
    deviceID = ustring(json::text(json, "deviceID"));
    printerID = json::text(json, "printerID");
    platformID = json::integer(json, "platformID");
    name = ustring(json::text(json, "name"));
    user = ustring(json::text(json, "user"));
    format = ustring(json::text(json, "format"));
    printQuality = json::integer(json, "printQuality");
    firstPage = json::integer(json, "firstPage");
    lastPage = json::integer(json, "lastPage");
    isColor = json::boolean(json, "isColor", false);
    orientation = json::integer(json, "orientation");
    duplex = json::integer(json, "duplex");
    copies = json::integer(json, "copies");
    fitToPage = json::boolean(json, "fitToPage", false);
    // A job read back always has a media object, with the media defaults
    // when the JSON has none.
    media = media_ptr(new ::pressbridge::model::media());
    const Json::Value* entry = json::member(json, "media");
    media->fromJSON(entry ? *entry : Json::Value());
    state = json::integer(json, "state");
    filename = ustring(json::text(json, "filename"));
    timeAtCreation = json::integer64(json, "timeAtCreation");
}

void job::setDeviceAddress(const std::string& value)
{
    change(deviceAddress, value);
}

void job::setDeviceID(const ustring& value)
{
    change(deviceID, value);
}

void job::setPrinterID(const std::string& value)
{
    change(printerID, value);
}

void job::setName(const ustring& value)
{
    change(name, value);
}

void job::setUser(const ustring& value)
{
    change(user, value);
}

void job::setFormat(const ustring& value)
{
    change(format, value);
}

void job::setFilename(const ustring& value)
{
    change(filename, value);
}

void job::setMedia(const media_ptr& value)
{
    media = value;
    // Set without comparing, so that handing back the same media object after changing it in place
    // still gets the job saved.
    modified = true;
}

void job::setMargins(const ::pressbridge::model::margins& value)
{
    margins = value;
    modified = true;
}

media_ptr job::getMedia() const
{
    return media;
}

::pressbridge::database::cursor<job> job::all()
{
    return ::pressbridge::database::all<job>();
}

job_ptr job::findByOID(int64_t oid)
{
    return ::pressbridge::database::findByOID<job>(oid);
}

::pressbridge::database::cursor<job> job::allWhere(const std::string& column, int value)
{
    return ::pressbridge::database::allWhere<job>(column, value);
}

job_ptr job::refetch() const
{
    // Gives a new object read from the stored row, without this one's unsaved changes, or null
    // when the row is gone.
    return findByOID(oid);
}

int job::count()
{
    smart_ptr<::pressbridge::database::statement> rows =
        ::pressbridge::database::manager::instance().select("SELECT COUNT(*) FROM " + table() + ";");
    // COUNT(*) yields one row even for an empty table; without a row the query failed, and the
    // result is 0 as well.
    return rows->step() ? rows->columnInt(0) : 0;
}

void job::removeAll()
{
    ::pressbridge::database::manager::instance().exec("DELETE FROM " + table() + ";");
}

bool job::createTable()
{
    auto& db = ::pressbridge::database::manager::instance();
    // With AUTOINCREMENT SQLite does not hand a removed row's oid to a new job, so refetch() on a
    // removed job does not find a different one.
    db.exec("CREATE TABLE IF NOT EXISTS job(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, deviceID TEXT, "
            "printerID TEXT, id INTEGER, internalID INTEGER, state INTEGER, json TEXT);");
    db.exec("CREATE INDEX IF NOT EXISTS id_idx ON job(id);");
    db.exec("CREATE INDEX IF NOT EXISTS stateID_idx ON job(state);");
    // uuid_idx is the printer table's: index names are shared by the file.
    db.exec("CREATE INDEX IF NOT EXISTS job_uuid_idx ON job(uuid);");
    return true;
}

} // namespace model
} // namespace pressbridge
