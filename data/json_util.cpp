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

std::string text(const Json::Value& object, const char* key, const std::string& fallback)
{
    const Json::Value* value = member(object, key);
    std::string out;
    if (value && toString(*value, out))
        return out;
    return fallback;
}

int32_t integer(const Json::Value& object, const char* key, int32_t fallback)
{
    const Json::Value* value = member(object, key);
    if (!value)
        return fallback;
    try {
        return value->asInt();
    } catch (const std::exception&) {
        return fallback;
    }
}

int64_t integer64(const Json::Value& object, const char* key, int64_t fallback)
{
    const Json::Value* value = member(object, key);
    if (!value)
        return fallback;
    try {
        return value->asInt64();
    } catch (const std::exception&) {
        return fallback;
    }
}

bool boolean(const Json::Value& object, const char* key, bool fallback)
{
    const Json::Value* value = member(object, key);
    if (!value)
        return fallback;
    try {
        return value->asBool();
    } catch (const std::exception&) {
        return fallback;
    }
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
