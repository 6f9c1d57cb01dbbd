// Version strings from update manifests: parsing and precedence.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "updates/manifest.h"

namespace {

// Only the sign of a comparison counts: 5 becomes 1 and -3 becomes -1, so results of different
// sizes can be compared.
int sign(int c) { return (c > 0) - (c < 0); }

// Build is compared too, so 1.0.0+a and 1.0.0+b are different here, and the equality check below
// expects compare_versions to order them.
bool same(const updates::Version& a, const updates::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

}  // namespace

// Up to three versions, one per line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<updates::Version> versions;
  for (int i = 0; i < 3; ++i) {
    auto nl = text.find('\n');
    // Without a line break nl is npos, and substr takes all the remaining text. A line that does
    // not parse is skipped but still uses up one of the three turns.
    auto v = updates::parse_version(text.substr(0, nl));
    if (v) {
      // What text() prints parses back to the same version.
      auto again = updates::parse_version(v->text());
      FUZZ_CHECK(again && same(*again, *v), "a parsed version's text parses back to it");
      FUZZ_CHECK(updates::compare_versions(*v, *v) == 0, "a version equals itself");
      versions.push_back(std::move(*v));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (const auto& a : versions)
    for (const auto& b : versions) {
      int ab = sign(updates::compare_versions(a, b)), ba = sign(updates::compare_versions(b, a));
      FUZZ_CHECK(ab == -ba, "precedence is antisymmetric");
      FUZZ_CHECK((ab == 0) == same(a, b), "only equal versions compare equal");
      // The loops repeat elements, so three versions give 27 triples, including those where a, b
      // and c coincide.
      for (const auto& c : versions) {
        int bc = sign(updates::compare_versions(b, c)), ac = sign(updates::compare_versions(a, c));
        if (ab <= 0 && bc <= 0) FUZZ_CHECK(ac <= 0, "precedence is transitive");
      }
    }
  return 0;
}
