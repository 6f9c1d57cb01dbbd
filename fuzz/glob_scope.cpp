// The glob matcher, on its own and as the permission check runs it against
// the scope table for addresses the page wants opened.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities.h"
#include "check.h"
#include "config.h"
#include "shell/app.h"
#include "shell/glob.h"

namespace {

// The matching rule written as plainly as possible: a table of which pattern
// prefix matches which text prefix, one pattern element at a time.
bool reference_match(std::string_view p, std::string_view t) {
  std::vector<char> cur(t.size() + 1, 0), next(t.size() + 1, 0);
  cur[0] = 1;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      std::size_t run = 1;
      while (i + run < p.size() && p[i + run] == '*') ++run;
      bool crosses = run >= 2 || i + run == p.size();
      next[0] = cur[0];
      for (std::size_t j = 1; j <= t.size(); ++j)
        next[j] = cur[j] || (next[j - 1] && (crosses || t[j - 1] != '/'));
      i += run;
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= t.size(); ++j)
        next[j] = cur[j - 1] && (p[i] == t[j - 1] || (p[i] == '?' && t[j - 1] != '/'));
      ++i;
    }
    cur.swap(next);
  }
  return cur[t.size()];
}

const velmora::Settings& settings() {
  static const velmora::Settings s = velmora::load_settings([](const char*) -> const char* { return nullptr; });
  return s;
}

}  // namespace

// First byte: the pattern's length (the rest of the input is the text).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t plen = std::min<std::size_t>(data[0] % 64, rest.size());
  std::string_view pattern = rest.substr(0, plen), text = rest.substr(plen);
  FUZZ_CHECK(shell::glob_match(pattern, text) == reference_match(pattern, text), "the matcher follows its rule");

  // The permission check on the whole input as an address.
  static const shell::Authorizer authorize = velmora::make_authorizer(settings());
  static const std::vector<velmora::Scope> table = velmora::scopes(settings());
  const shell::Caller caller{"main", true};
  for (const auto& scope : table) {
    shell::Json args = {{std::string(scope.argument), std::string(rest)}};
    bool allowed = !authorize(caller, scope.service, scope.command, args);
    bool some = false;
    for (const auto& p : scope.patterns) some = some || reference_match(p, rest);
    FUZZ_CHECK(allowed == some, "an address is allowed exactly when a scope pattern matches it");
    if (allowed && scope.command == "open_path") {
      // The web sites' scope admits only addresses on those sites.
      std::string origin = shell::origin_of(rest);
      bool on_site = origin == shell::origin_of(settings().site_url) || origin == shell::origin_of(settings().site2_url);
      FUZZ_CHECK(on_site, "open_path stays on the service's sites");
    }
  }
  return 0;
}
