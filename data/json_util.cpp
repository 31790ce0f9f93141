#include "data/json_util.h"

#include <cstring>
#include <exception>

// The stored form is the one jsoncpp's older reader and compact writer give.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#include <json/writer.h>

namespace pressbridge {
namespace model {
namespace json {

const Json::Value* member(const Json::Value& object, const char* key)
{
    if (!object.isObject())
        return nullptr;
    return object.find(key, key + std::strlen(key));
}

bool toString(const Json::Value& value, std::string& out)
{
    try {
        out = value.asString();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
// The member converted, or the fallback when it is absent or jsoncpp cannot
// convert it.
template <class T, class Convert>
T read(const Json::Value& object, const char* key, T fallback, Convert convert)
{
    const Json::Value* value = member(object, key);
    if (!value)
        return fallback;
    try {
        return convert(*value);
    } catch (const std::exception&) {
        return fallback;
    }
}
} // namespace

std::string text(const Json::Value& object, const char* key, const std::string& fallback)
{
    return read<std::string>(object, key, fallback, [](const Json::Value& v) { return v.asString(); });
}

int32_t integer(const Json::Value& object, const char* key, int32_t fallback)
{
    return read<int32_t>(object, key, fallback, [](const Json::Value& v) { return v.asInt(); });
}

int64_t integer64(const Json::Value& object, const char* key, int64_t fallback)
{
    return read<int64_t>(object, key, fallback, [](const Json::Value& v) { return v.asInt64(); });
}

bool boolean(const Json::Value& object, const char* key, bool fallback)
{
    return read<bool>(object, key, fallback, [](const Json::Value& v) { return v.asBool(); });
}

std::string write(const Json::Value& value)
{
    Json::FastWriter writer;
    return writer.write(value);
}

bool parse(const std::string& text, Json::Value& out)
{
    try {
        Json::Reader reader;
        return reader.parse(text, out, false);
    } catch (const std::exception&) {
        // the reader throws past its nesting limit
        out = Json::Value();
        return false;
    }
}

} // namespace json
} // namespace model
} // namespace pressbridge

#pragma GCC diagnostic pop
