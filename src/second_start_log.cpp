#include "second_start_log.h"

#include <cstdio>

#include "config.h"
#include "shell/deep_link_service.h"

namespace velmora {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key as the UI's URLSearchParams sees it, byte for byte: the URL parser
// drops tab, LF and CR anywhere in the link before anything else, so
// "%6<tab>1" is the escape "%61"; then "+" is a space, and a "%" that is
// not followed by two hex digits stays as it is.
std::string decoded_key(std::string_view raw) {
  std::string key;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') key += c;
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_secret_key(std::string_view pair) {
  std::string key = decoded_key(pair.substr(0, pair.find('=')));
  return key == "access" || key == "refresh";
}

}  // namespace

std::string redact_link(std::string_view arg) {
  if (!shell::is_scheme_link(arg, AppConfig::kDeepLinkScheme)) return std::string(arg);
  auto q = arg.find('?');
  if (q == std::string_view::npos) return std::string(arg);
  auto hash = arg.find('#', q);
  std::string_view query = arg.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string kept;
  bool first = true;
  for (;;) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!is_secret_key(pair)) {
      if (!first) kept += '&';
      kept += pair;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::string out(arg.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += arg.substr(hash);
  return out;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    // C1 controls arrive as two UTF-8 bytes, C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      code = static_cast<unsigned char>(text[++i]);
    else if (c >= 0x80) {
      out += text[i];
      continue;
    }
    switch (code) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code < 0x20 || code >= 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", code);
          out += buf;
        } else {
          out += static_cast<char>(code);
        }
    }
  }
  return out;
}

std::string second_instance_line(const std::vector<std::string>& args) {
  std::string list;
  for (const std::string& a : args) {
    if (!list.empty()) list += ", ";
    list += "\"" + escape_for_log(redact_link(a)) + "\"";
  }
  return "A new app instance was opened with [" + list + "] and the deep link event was already triggered";
}

}  // namespace velmora
