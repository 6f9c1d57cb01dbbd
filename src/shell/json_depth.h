#pragma once
// A bound on nesting checked on the text itself, before a JSON parser (which
// recurses once a level) ever sees it.
#include <string_view>

namespace shell {

// Whether brackets outside strings nest deeper than `limit` anywhere.
inline bool json_nests_deeper(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace shell
