#pragma once
// What JSON text must pass before a JSON parser sees it: no raw NUL byte, and
// a bound on nesting checked on the text itself (the parser recurses once a
// level). Every place where JSON text enters the host goes through here.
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

// A raw NUL is never valid JSON (RFC 8259), yet nlohmann's parser takes one
// as the end of its input while every other reader of the bytes (the depth
// scan above, a size bound, a redaction) reads on: " 4\0[[[..." parses as 4
// after being refused for its depth. Text with a NUL is refused outright, so
// that every reader sees the same text.
inline bool json_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
inline constexpr std::string_view kJsonNulRefusal = "holds a NUL byte, which JSON text never does";

enum class JsonTextFault { None, Nul, TooDeep };

// Both rules, the NUL first: a scan for depth means nothing on such text.
inline JsonTextFault json_text_fault(std::string_view text, int depth_limit) {
  if (json_has_nul(text)) return JsonTextFault::Nul;
  if (json_nests_deeper(text, depth_limit)) return JsonTextFault::TooDeep;
  return JsonTextFault::None;
}

}  // namespace shell
