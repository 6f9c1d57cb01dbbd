// A later start's message to the running copy: split into arguments, links of
// the app's scheme picked out, and the log line written with tokens left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "config.h"
#include "second_start_log.h"
#include "shell/deep_link_service.h"
#include "shell/fs.h"
#include "shell/single_instance.h"

namespace {

constexpr std::string_view kMarker = "Tk9zq7Secret";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Written apart from the redaction's own key decoding on purpose: the rule is
// checked against a second, independent reading of the link, the one of the
// page's URL parser and URLSearchParams: tab and line breaks gone from the
// whole link first, then the query from the first "?" to the first "#"
// after it, pairs split at "&", the key before a pair's first "=", "+" as a
// space, percent-escapes decoded.
std::string page_key(std::string_view raw_key) {
  std::string s;
  for (char c : raw_key) s += c == '+' ? ' ' : c;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the page would read the marker placed at `at` in `link` as (part
// of) a token value. Found by its place, not by searching for it: the text
// around it may hold a copy broken up by tabs that the page would mend.
bool marker_is_token(std::string_view link, std::size_t at) {
  std::string cleaned;
  std::size_t cleaned_at = at;
  for (std::size_t i = 0; i < link.size(); ++i) {
    char c = link[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      if (i < at) --cleaned_at;
      continue;
    }
    cleaned += c;
  }
  std::string_view l = cleaned;
  auto q = l.find('?');
  if (q == std::string_view::npos || q > cleaned_at) return false;
  auto hash = l.find('#', q);
  if (hash != std::string_view::npos && hash < cleaned_at) return false;  // in the fragment
  auto amp = l.rfind('&', cleaned_at);
  std::size_t pair = amp == std::string_view::npos || amp < q ? q + 1 : amp + 1;
  std::string_view head = l.substr(pair, cleaned_at - pair);
  auto eq = head.find('=');
  if (eq == std::string_view::npos) return false;  // part of the key, not a value
  std::string key = page_key(head.substr(0, eq));
  return key == "access" || key == "refresh";
}

bool has_raw_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  // The reader drops what is not UTF-8 before splitting.
  if (!shell::is_utf8(message)) return 0;
  std::vector<std::string> args = shell::decode_instance_message(message);
  FUZZ_CHECK(shell::encode_instance_message(args) == message, "splitting and joining gives the message back");

  static const shell::DeepLinks links{std::string(velmora::AppConfig::kDeepLinkScheme)};
  std::vector<std::string> picked = links.links_in(args);
  std::size_t at = 0;
  for (const std::string& a : args)
    if (at < picked.size() && picked[at] == a) ++at;
  FUZZ_CHECK(at == picked.size(), "links keep their order");
  for (const std::string& l : picked)
    FUZZ_CHECK(shell::is_scheme_link(l, velmora::AppConfig::kDeepLinkScheme), "only the app's links are picked");

  // A sign-in link built around the fuzzer's query text, with a value we can
  // look for in the line.
  if (message.find(kMarker) == std::string_view::npos && args.size() >= 2) {
    const std::string before = "velm://auth?" + args[0] + "=";
    std::string link = before + std::string(kMarker) + "&" + args[1];
    bool token = marker_is_token(link, before.size());
    std::vector<std::string> with_link = args;
    with_link.push_back(link);
    std::string line = velmora::second_instance_line(with_link);
    // Escaping only adds backslashes, which the marker has none of, so the
    // marker in the line is the one placed in the link.
    bool shown = line.find(kMarker) != std::string::npos;
    FUZZ_CHECK(!(shown && token), "a token value never reaches the log");
    FUZZ_CHECK(shown || token, "other query values are kept");
  }
  std::string line = velmora::second_instance_line(args);
  FUZZ_CHECK(!has_raw_control(line), "the log line is one line without control characters");
  return 0;
}
