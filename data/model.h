// Base of the model classes and the model manager, which creates the tables.
#pragma once

#include <json/value.h>

#include "core/object.h"
#include "core/ustring.h"
#include "data/database.h"

namespace pressbridge {
namespace model {

class object : public ref_counted_object {
public:
    ~object() override = 0;
    // Writes the members into the value (an object value afterwards).
    virtual void toJSON(Json::Value& json) = 0;
    // Reads the members; a missing member, or one that cannot be converted
    // to the member's type, takes the default of the class's JSON form.
    // Never throws.
    virtual void fromJSON(const Json::Value& json) = 0;

    // A null value filled by toJSON.
    Json::Value asJSON();
};

// A model object kept in one row of its table: column 0 the oid, column 1
// the uuid, the JSON form in a column of its own, and between them the
// columns the class is queried by.
class stored_object : public object, public ::pressbridge::database::object {
protected:
    // Reads the row the statement stands on; an unreadable JSON text reads
    // as the JSON form's defaults with the row's uuid.
    void readRow(const smart_ptr<::pressbridge::database::statement>& row, int jsonColumn);
    // Writes the row: INSERT when never stored, else REPLACE by oid. The
    // columns are the SQL values between uuid and json, each after a comma.
    bool writeRow(const std::string& columns);

    // The setters' rule: a value that differs is copied and marks the object
    // modified; a text compares by its wide form (copying its UTF-8 cache).
    template <class V>
    void change(V& member, const V& value)
    {
        if (member == value)
            return;
        member = value;
        modified = true;
    }
    void change(ustring& member, const ustring& value);
};

class manager : public component {
public:
    manager();
    ~manager() override;

    // Creates the three tables and the built-in media table.
    int applicationWillInitialize() override;
    int applicationDidInitialize() override;
    void applicationWillTerminate() override;

    // The program's model manager, started first while it is pending.
    static manager& instance();
};

} // namespace model
} // namespace pressbridge
