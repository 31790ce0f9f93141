// A URI split into its parts, with its query as name/value pairs.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace pressbridge {

class uri {
 public:
  // Fills the fields; leaves them as they were when the text is no URI.
  // Parsing again appends to `path` and `parameters`.
  void parse(const std::string& text);
  // The value of the first parameter of exactly that name, else "".
  const std::string& query(const std::string& name) const;
  // Percent-escapes every byte but letters, digits and "-._~".
  static std::string escape(const char* text);

  std::string text;
  std::string scheme;
  std::string host;
  int port = 0;  // 80 for http and 443 for https when none is given
  std::string path;
  std::vector<std::pair<std::string, std::string>> parameters;
};

}  // namespace pressbridge
