/*
 * Holds a printer's settings in memory and keeps them in one table row, mostly as JSON text, with
 * a few values repeated as columns for queries. Setters and update() change members and mark the
 * object modified; nothing reaches the database until save() or the destructor runs. Reading a row
 * goes through fromJSON(), which fills gaps with defaults. Further methods choose a paper from the
 * printer's own list, find printers through the database helpers and turn the reason bits into
 * keywords.
 */
#include "data/printer.h"

#include "data/json_util.h"

namespace pressbridge {
namespace model {

using ::pressbridge::database::quote;

printer::printer() = default;

printer::printer(const smart_ptr<::pressbridge::database::statement>& row)
{
    // Column 5 is json, after oid, uuid, name, owner and action.
    readRow(row, 5);
}

// A stored printer with pending changes is written as it is destroyed; one with oid 0 is dropped
// without getting a row. A virtual call made here could not reach a derived class anyway, so the
// call names printer::save outright.
printer::~printer()
{
    if (oid != 0)
        printer::save();
}

const std::string& printer::table()
{
    static const std::string name("printer");
    return name;
}

const std::string& printer::tableName() const
{
    return table();
}

bool printer::save()
{
    // A new printer is written even with nothing modified.
    if (!modified && oid != 0)
        return true;
    // The order must follow the table: name, owner, action. These copies serve queries; readRow()
    // takes the values from the JSON text instead.
    return writeRow(",'" + quote(name) + "','" + quote(owner) + "'," + std::to_string(action));
}

// Expects a fresh value, because the lists are appended to whatever is there. An empty list leaves
// its key out.
void printer::toJSON(Json::Value& json)
{
    json["uuid"] = uuid;
    json["owner"] = owner.utf8();
    json["name"] = name.utf8();
    json["displayName"] = displayName;
    json["location"] = location.utf8();
    json["make"] = make.utf8();
    json["model"] = model.utf8();
    json["color"] = color;
    json["landscape"] = landscape;
    json["duplex"] = duplex;
    json["copy"] = copy;
    for (const auto& f : formats)
        json["formats"].append(f);
    for (const auto& m : media) {
        // For a null pointer the entry stays a JSON null, so later sizes keep their place; it
        // reads back as a blank, disabled media.
        Json::Value entry;
        if (m)
            m->toJSON(entry);
        json["media"].append(entry);
    }
    json["directory"] = directory.utf8();
    json["state"] = state;
    json["reasons"] = reasons;
    json["action"] = action;
    json["actionParam"] = actionParam.utf8();
    json["autoCreated"] = autoCreated;
    json["enabled"] = enabled;
    json["exists"] = exists;
    for (const auto& user : acl)
        json["acl"].append(user);
    // Rows written before it was kept have none.
    if (!defaultMedia.empty())
        json["defaultMedia"] = defaultMedia;
}

void printer::fromJSON(const Json::Value& json)
{
    uuid = json::text(json, "uuid");
    owner = ustring(json::text(json, "owner"));
    name = ustring(json::text(json, "name"));
    displayName = json::text(json, "displayName");
    location = ustring(json::text(json, "location"));
    make = ustring(json::text(json, "make"));
    model = ustring(json::text(json, "model"));
    color = json::integer(json, "color");
    landscape = json::integer(json, "landscape");
    duplex = json::integer(json, "duplex");
    copy = json::integer(json, "copy");

    formats.clear();
    const Json::Value* list = json::member(json, "formats");
    // The raster formats are added just to a list that was present; without an array, formats
    // stays empty.
    if (list && list->isArray()) {
        std::string text;
        for (const auto& entry : *list)
            if (json::toString(entry, text))
                formats.push_back(text);
        // Every printer takes the two raster formats.
        if (!hasFormat("image/pwg-raster"))
            formats.push_back("image/pwg-raster");
        if (!hasFormat("image/urf"))
            formats.push_back("image/urf");
    }

    media.clear();
    list = json::member(json, "media");
    if (list && list->isArray()) {
        for (const auto& entry : *list) {
            // The full name is needed because the member media hides the class of the same name
            // inside printer.
            media_ptr m(new ::pressbridge::model::media());
            m->fromJSON(entry);
            media.push_back(m);
        }
    }

    directory = ustring(json::text(json, "directory"));
    actionParam = ustring(json::text(json, "actionParam"));
    state = json::integer(json, "state");
    reasons = json::integer(json, "reasons");
    action = json::integer(json, "action");
    enabled = json::boolean(json, "enabled", false);
    // A row without this key counts as existing, whereas a missing enabled or autoCreated reads as
    // false.
    exists = json::boolean(json, "exists", true);
    autoCreated = json::boolean(json, "autoCreated", false);

    acl.clear();
    list = json::member(json, "acl");
    if (list && list->isArray()) {
        std::string text;
        for (const auto& entry : *list)
            if (json::toString(entry, text))
                acl.push_back(text);
    }
    defaultMedia = json::text(json, "defaultMedia");
}

// Like the setters below, this goes through change(): an equal value leaves modified alone, and a
// new one waits for save().
void printer::setName(const ustring& value)
{
    change(name, value);
}

void printer::setOwner(const ustring& value)
{
    change(owner, value);
}

void printer::setLocation(const ustring& value)
{
    change(location, value);
}

void printer::setMake(const ustring& value)
{
    change(make, value);
}

void printer::setModel(const ustring& value)
{
    change(model, value);
}

void printer::setActionParam(const ustring& value)
{
    change(actionParam, value);
}

void printer::setDirectory(const ustring& value)
{
    change(directory, value);
}

void printer::setDisplayName(const std::string& value)
{
    change(displayName, value);
}

// The index is not checked: it must lie from 0 to one less than the number of formats. A negative
// one would turn into a huge size_t.
std::string printer::formatAt(int index) const
{
    return formats[static_cast<size_t>(index)];
}

media_ptr printer::mediaAt(int index) const
{
    return media[static_cast<size_t>(index)];
}

media_ptr printer::mediaBySize(int width, int height) const
{
    return ::pressbridge::model::media::findBySize(media, width, height);
}

// Prefers the enabled size named by defaultMedia, then the first enabled one, then the first in
// the list even if disabled; an empty list gives null. With A4 disabled and A5 and Letter enabled,
// a default naming Letter returns Letter, but one naming A4 returns A5.
media_ptr printer::defaultPaper() const
{
    media_ptr firstEnabled;
    for (const auto& m : media) {
        if (!m || !m->enabled)
            continue;
        if (!defaultMedia.empty() && m->name == defaultMedia)
            return m;
        if (!firstEnabled)
            firstEnabled = m;
    }
    if (firstEnabled)
        return firstEnabled;
    return media.empty() ? media_ptr() : media.front();
}

bool printer::hasFormat(const std::string& format) const
{
    for (const auto& f : formats)
        if (f == format)
            return true;
    return false;
}

namespace {
// Only bit 0 counts when merging: the other bits stay this printer's.
bool mergeOffered(int32_t& mine, int32_t theirs)
{
    if ((mine & capabilityOffered) == (theirs & capabilityOffered))
        return false;
    // Clears bit 0 here, then takes it from the other value: 6 merged with 1 becomes 7, and 3
    // merged with 4 becomes 2.
    mine = (mine & ~capabilityOffered) | (theirs & capabilityOffered);
    return true;
}
} // namespace

// Takes over the other printer's values but not its oid, so this object still saves to its own
// row. The four capability numbers are merged by mergeOffered() rather than copied, which keeps
// this printer's higher bits.
void printer::update(const printer& other)
{
    uuid = other.uuid;
    change(owner, other.owner);
    change(name, other.name);
    change(displayName, other.displayName);
    change(location, other.location);
    change(make, other.make);
    change(model, other.model);
    if (mergeOffered(color, other.color))
        modified = true;
    if (mergeOffered(landscape, other.landscape))
        modified = true;
    if (mergeOffered(duplex, other.duplex))
        modified = true;
    if (mergeOffered(copy, other.copy))
        modified = true;
    // These two lists are assigned without a comparison, so modified is set regardless and the
    // next save() writes the row even if nothing differs.
    formats = other.formats;
    media = other.media;   // the same media objects, shared
    modified = true;
    change(directory, other.directory);
    change(state, other.state);
    change(reasons, other.reasons);
    change(action, other.action);
    change(actionParam, other.actionParam);
    change(enabled, other.enabled);
    change(acl, other.acl);
    change(exists, other.exists);
    change(autoCreated, other.autoCreated);
    change(defaultMedia, other.defaultMedia);
}

const std::deque<std::string>& printer::defaultFormats()
{
    static std::deque<std::string> list;
    if (list.empty())
        list = {"application/octet-stream", "application/pdf", "image/jpeg", "image/png", "image/pwg-raster",
                "image/urf"};
    return list;
}

::pressbridge::database::cursor<printer> printer::all()
{
    return ::pressbridge::database::all<printer>();
}

printer_ptr printer::findByOID(int64_t oid)
{
    return ::pressbridge::database::findByOID<printer>(oid);
}

printer_ptr printer::findByUUID(const std::string& uuid)
{
    return ::pressbridge::database::firstLike<printer>("uuid", uuid);
}

::pressbridge::database::cursor<printer> printer::allLike(const std::string& column, const std::string& pattern)
{
    // The value is a connection's owner name: its "%" and "_" must not
    // widen the match to other owners' printers.
    return ::pressbridge::database::allLike<printer>(column, pattern);
}

::pressbridge::database::cursor<printer> printer::allWhere(const std::string& column, int value)
{
    return ::pressbridge::database::allWhere<printer>(column, value);
}

printer_ptr printer::refetch() const
{
    return findByOID(oid);
}

bool printer::createTable()
{
    auto& db = ::pressbridge::database::manager::instance();
    // The column order is a contract: readRow() reads by position and writeRow() inserts without
    // column names, so both depend on it. An existing table is left as it is, so a column added to
    // this text would not appear in it.
    db.exec("CREATE TABLE IF NOT EXISTS printer(oid INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT, name TEXT, "
            "owner TEXT, action INTEGER, json TEXT);");
    // SQLite index names are shared by the whole database, not kept per table, and IF NOT EXISTS
    // skips a name already taken.
    db.exec("CREATE INDEX IF NOT EXISTS uuid_idx ON printer(uuid);");
    db.exec("CREATE INDEX IF NOT EXISTS name_idx ON printer(name);");
    db.exec("CREATE INDEX IF NOT EXISTS owner_idx ON printer(owner);");
    db.exec("CREATE INDEX IF NOT EXISTS action_idx ON printer(action);");
    return true;
}

// The position is the bit number in reasons: bit 0 is "other", bit 11 "offline", bit 15
// "toner-low-report". The numbers are stored with printers, so reordering would change what saved
// rows mean.
const char* const printerReasonKeywords[printerReasonCount] = {
    "other",
    "cover-open",
    "input-tray-missing",
    "marker-supply-empty-warning",
    "marker-supply-low-report",
    "marker-waste-almost-full-report",
    "marker-waste-full-warning",
    "media-empty-warning",
    "media-jam-warning",
    "media-low-report",
    "media-needed-report",
    "offline",
    "paused",
    "spool-area-full",
    "toner-empty-warning",
    "toner-low-report",
};

// Names come out in ascending bit order: 2050 is 2 + 2048, bits 1 and 11, and gives "cover-open"
// and "offline". Bits beyond the table are ignored, and when no keyword was found the list holds
// "none", so it is not empty for any input.
std::vector<std::string> printerReasonNames(int32_t reasons) {
  std::vector<std::string> names;
  for (int bit = 0; bit < printerReasonCount; ++bit)
    if (reasons & (1 << bit)) names.push_back(printerReasonKeywords[bit]);
  if (names.empty()) names.push_back("none");
  return names;
}

} // namespace model
} // namespace pressbridge
