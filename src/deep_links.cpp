/*
 * Prepares the log line for a second start, removing sign-in tokens from links of the app's own
 * scheme. Other arguments pass through unchanged.
 */
#include "deep_links.h"

#include <cctype>

#include "config.h"

namespace velmora {

namespace {
// The scheme compares without regard to case and must be followed directly by a colon, so "VELM:"
// matches while "velmora:" fails at its fifth character.
bool is_app_link(std::string_view arg) {
  std::string_view scheme = AppConfig::kDeepLinkScheme;
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != scheme[i]) return false;
  return true;
}
}  // namespace

std::string redact_link(std::string_view arg) {
  if (!is_app_link(arg)) return std::string(arg);
  auto q = arg.find('?');
  if (q == std::string_view::npos) return std::string(arg);
  auto hash = arg.find('#', q);
  std::string_view query = arg.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  std::string kept;
  // Rebuilds the query from the pairs to keep: "refresh=R1&x=1&access=A" leaves "x=1". Separators
  // are added only between kept pairs.
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without "=" the whole pair is the key, so a bare "access" is dropped too, while "accessory"
    // stays.
    std::string_view key = pair.substr(0, pair.find('='));
    if (key != "access" && key != "refresh") {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::string out(arg.substr(0, q));
  // The question mark goes as well when no pair is left.
  if (!kept.empty()) out += "?" + kept;
  if (hash != std::string_view::npos) out += arg.substr(hash);
  return out;
}

std::string second_instance_line(const std::vector<std::string>& args) {
  std::string list;
  for (const std::string& a : args) {
    if (!list.empty()) list += ", ";
    list += "\"" + redact_link(a) + "\"";
  }
  return "A new app instance was opened with [" + list + "] and the deep link event was already triggered";
}

}  // namespace velmora
