/*
 * Runs the glob matcher over a table of patterns and texts, one test for each row. The rows cover
 * stars that may or may not cross a slash, the question mark, empty input and backtracking between
 * two stars.
 */
#include "shell/glob.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

class Glob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Glob, MatchesTheWholeText) {
  // The pattern and text are printed because the test's name holds only a row number.
  EXPECT_EQ(glob_match(GetParam().pattern, GetParam().text), GetParam().match)
      << GetParam().pattern << " vs " << GetParam().text;
}

// For "**a*b" on "xa/ab", "**" first takes "x" and "a" matches, but the inner star cannot pass the
// slash. The matcher returns to "**", which grows to "xa/"; then "a" matches, the inner star takes
// nothing and "b" ends the text. Rows are named by position, so inserting one renames those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Scopes, Glob,
    ::testing::Values(
        GlobCase{"https://*", "https://any.host/path/deep?q=1#f", true},
        GlobCase{"https://*", "https://", true},
        GlobCase{"https://*", "http://x.org/", false},
        GlobCase{"https://*", "ftp://x.org/", false},
        GlobCase{"https://*", " https://x.org/", false},
        GlobCase{"mailto:*", "mailto:a@b.c", true},
        GlobCase{"tel:*", "tel:+7 999", true},
        GlobCase{"tel:*", "TEL:+7", false},
        GlobCase{"https://velmora.net/**", "https://velmora.net/premium", true},
        GlobCase{"https://velmora.net/**", "https://velmora.net/", true},
        GlobCase{"https://velmora.net/**", "https://velmora.net/a/b/c", true},
        GlobCase{"https://velmora.net/**", "https://velmora.net", false},
        GlobCase{"https://velmora.net/**", "https://velmora.net.evil.com/premium", false},
        GlobCase{"https://velmora.net/**", "https://velmora.net@evil.com/", false},
        GlobCase{"https://velmora.net/**", "https://evil.com/https://velmora.net/", false},
        GlobCase{"https://velmora.net/**", "http://velmora.net/premium", false},
        GlobCase{"a/*/c", "a/b/c", true},
        GlobCase{"a/*/c", "a/b/x/c", false},
        GlobCase{"a/**/c", "a/b/x/c", true},
        GlobCase{"a?c", "abc", true},
        GlobCase{"a?c", "a/c", false},
        GlobCase{"", "", true},
        GlobCase{"", "x", false},
        GlobCase{"*", "", true},
        // An inner "*" that meets "/" hands the text back to an earlier "**".
        GlobCase{"**a*b", "xa/ab", true},
        GlobCase{"a/**/b*c", "a/x/b/y/bzc", true},
        GlobCase{"**/x*y", "p/x/q/xzy", true},
        GlobCase{"**/x*y", "p/x/q/xz/y", false}),
    [](const auto& row) { return "row" + std::to_string(row.index); });

}  // namespace
}  // namespace shell
