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
// checked against a second, independent reading of the link.
// The query keys as the page's URL and URLSearchParams read them: tab and
// line breaks gone from the whole link first, then "+" as a space, then
// percent-escapes decoded.
std::string page_key(std::string_view raw_key) {
  std::string s;
  for (char c : raw_key)
    if (c != '\t' && c != '\n' && c != '\r') s += c == '+' ? ' ' : c;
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

// Whether the page would read the pair holding the marker as a token.
bool marker_is_token(std::string_view link) {
  std::string cleaned;
  for (char c : link)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view l = cleaned;
  auto q = l.find('?');
  if (q == std::string_view::npos) return false;
  auto hash = l.find('#', q);
  std::string_view query = l.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.find(kMarker) != std::string_view::npos) {
      std::string key = page_key(pair.substr(0, pair.find('=')));
      // The marker in the key itself is not a token value.
      return pair.find('=') < pair.find(kMarker) && (key == "access" || key == "refresh");
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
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
    std::string link = "velm://auth?" + args[0] + "=" + std::string(kMarker) + "&" + args[1];
    std::vector<std::string> with_link = args;
    with_link.push_back(link);
    std::string line = velmora::second_instance_line(with_link);
    bool shown = line.find(kMarker) != std::string::npos;
    FUZZ_CHECK(!(shown && marker_is_token(link)), "a token value never reaches the log");
    FUZZ_CHECK(shown || marker_is_token(link), "other query values are kept");
  }
  std::string line = velmora::second_instance_line(args);
  FUZZ_CHECK(!has_raw_control(line), "the log line is one line without control characters");
  return 0;
}
