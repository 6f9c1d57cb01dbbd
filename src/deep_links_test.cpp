/*
 * Checks the redaction row by row, then the complete line built from it.
 */
#include "deep_links.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The rows cover tokens first, last and alone, a fragment that must survive, an upper-case scheme,
// and keys that merely begin like a token key. Links of other schemes keep their query, even with
// an "access" key in it.
TEST(SecondInstanceLine, LeavesOutTokensOfSignInLinksOnly) {
  struct Row {
    const char *arg, *shown;
  } rows[] = {
      {"velm://auth?access=A.B.C&refresh=R1", "velm://auth"},
      {"velm://auth?refresh=R1&x=1&access=A", "velm://auth?x=1"},
      {"velm://auth?x=1&access=A#frag", "velm://auth?x=1#frag"},
      {"VELM://auth?access=A", "VELM://auth"},
      {"velm://profile/demo", "velm://profile/demo"},
      {"velm://auth?accessory=keep&access", "velm://auth?accessory=keep"},
      {"https://x.org/?access=A", "https://x.org/?access=A"},
      {"--automation", "--automation"},
      {"velmora://auth?access=A", "velmora://auth?access=A"},
  };
  for (const Row& r : rows) EXPECT_EQ(redact_link(r.arg), r.shown) << r.arg;
  EXPECT_EQ(second_instance_line({"/usr/bin/velmora", "velm://auth?access=SECRET&refresh=SECRET2"}),
            "A new app instance was opened with [\"/usr/bin/velmora\", \"velm://auth\"] and the deep link event "
            "was already triggered");
  // An empty argument list still gives the full sentence, with empty brackets.
  EXPECT_EQ(second_instance_line({}), "A new app instance was opened with [] and the deep link event was already triggered");
}

}  // namespace
}  // namespace velmora
