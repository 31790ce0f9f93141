/*
 * Splits a URI into scheme, host, port, path and decoded query parameters with uriparser, and
 * escapes text for use in one. Parsing fills the object's fields, which the parameter lookup then
 * searches; escaping stands apart and needs no parsed object.
 */
#include "core/uri.h"

#include <uriparser/Uri.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pressbridge {

static std::string rangeText(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast) return std::string();
  return std::string(range.first, range.afterLast);
}

// Path and parameters are appended to, so this expects a fresh object. Input that does not parse
// sets only the text.
void uri::parse(const std::string& input) {
  text = input;
  UriUriA parsed;
  UriParserStateA state;
  state.uri = &parsed;
  if (uriParseUriA(&state, input.c_str()) != URI_SUCCESS) {
    uriFreeUriMembersA(&parsed);
    return;
  }
  scheme = rangeText(parsed.scheme);
  host = rangeText(parsed.hostText);
  std::string portText = rangeText(parsed.portText);
  if (!portText.empty())
    port = atoi(portText.c_str());
  else if (scheme == "http")
    port = 80;
  else if (scheme == "https")
    port = 443;
  // Segments stay percent-encoded, unlike the query's names and values: "/a%20b/c" is kept as
  // written.
  for (UriPathSegmentA* segment = parsed.pathHead; segment; segment = segment->next) {
    path += "/";
    path += rangeText(segment->text);
  }
  if (parsed.query.first && parsed.query.afterLast) {
    UriQueryListA* list = nullptr;
    int count = 0;
    if (uriDissectQueryMallocA(&list, &count, parsed.query.first, parsed.query.afterLast) == URI_SUCCESS) {
      for (UriQueryListA* item = list; item; item = item->next)
        parameters.emplace_back(item->key ? item->key : "", item->value ? item->value : "");
    }
    uriFreeQueryListA(list);
  }
  uriFreeUriMembersA(&parsed);
}

// Names match exactly and the first duplicate wins: "a=1&a=2" gives "1". A missing name looks the
// same as a blank value.
const std::string& uri::query(const std::string& name) const {
  static const std::string empty;
  for (const auto& parameter : parameters)
    if (parameter.first == name) return parameter.second;
  return empty;
}

std::string uri::escape(const char* input) {
  if (!input) return std::string();
  // Every byte can become three characters.
  std::vector<char> out(strlen(input) * 3 + 1);
  // Without line break normalization a newline becomes "%0A", three characters, which keeps the
  // buffer's bound true.
  const char* end = uriEscapeA(input, out.data(), URI_FALSE, URI_FALSE);
  return std::string(out.data(), end ? end - out.data() : 0);
}

}  // namespace pressbridge
