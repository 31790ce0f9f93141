// Reading members the way jsoncpp's get(key, default) and as-conversions do,
// without ever throwing: a member that jsoncpp cannot convert keeps the
// default, as does every member of a value that is not an object.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace pressbridge {
namespace model {
namespace json {

// The member's value, or null when absent (or when `object` is no object).
const Json::Value* member(const Json::Value& object, const char* key);

bool toString(const Json::Value& value, std::string& out);

std::string text(const Json::Value& object, const char* key, const std::string& fallback = std::string());
int32_t integer(const Json::Value& object, const char* key, int32_t fallback = 0);
int64_t integer64(const Json::Value& object, const char* key, int64_t fallback = 0);
bool boolean(const Json::Value& object, const char* key, bool fallback = false);

// jsoncpp's compact writer: one line, keys in byte order, a final line feed.
std::string write(const Json::Value& value);
// False when the text is not JSON.
bool parse(const std::string& text, Json::Value& out);

} // namespace json
} // namespace model
} // namespace pressbridge
