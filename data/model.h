// Base of the model classes and the model manager, which creates the tables.
#pragma once

#include <json/value.h>

#include "core/object.h"
#include "core/ustring.h"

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

// The setters' rule: a text that differs is copied, wide text and UTF-8
// cache, and the caller marks the object modified. True when it differed.
inline bool changeText(ustring& member, const ustring& value)
{
    if (member.wide == value.wide)
        return false;
    member = value;
    return true;
}

inline bool changeText(std::string& member, const std::string& value)
{
    if (member == value)
        return false;
    member = value;
    return true;
}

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
