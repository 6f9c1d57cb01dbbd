/*
 * Checks that the log line about a later start shows no sign-in tokens and that no argument can
 * close its own quotes or start a new line. Filter and escaping are tested alone, from tables in a
 * JSON file of the source tree, then together through second_instance_line.
 */
#include "second_start_log.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// The same table drives the UI's console line (ui/core/deepLinks.test.tsx).
nlohmann::json shared_cases(const char* table) {
  // A file that cannot be read leaves the text empty, and parse then throws, so the test fails
  // instead of passing with no rows.
  std::ifstream in(VELMORA_SOURCE_DIR "/ui/core/deepLinkRedaction.cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str()).at(table);
}

TEST(RedactLink, LeavesOutWhatTheUiWouldReadAsTokens) {
  auto rows = shared_cases("redact");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& r : rows)
    EXPECT_EQ(redact_link(r.at("link").get<std::string>()), r.at("shown").get<std::string>()) << r.at("name");
}

TEST(RedactLink, OnlyLinksOfTheAppsSchemeAreChanged) {
  for (const char* arg : {"https://x.org/?access=A", "--automation", "velmora://auth?access=A", "velm", "velm:"})
    EXPECT_EQ(redact_link(arg), arg);
}

TEST(EscapeForLog, NoArgumentCanBreakOrForgeALine) {
  for (const auto& r : shared_cases("escape"))
    EXPECT_EQ(escape_for_log(r.at("text").get<std::string>()), r.at("logged").get<std::string>()) << r.at("name");
}

TEST(SecondInstanceLine, QuotedEscapedAndWithoutTokens) {
  // %65 is the letter e, so acc%65ss is the key access; with both parameters gone the question
  // mark goes too.
  EXPECT_EQ(second_instance_line({"/usr/bin/velmora", "velm://auth?acc%65ss=SECRET&refresh=SECRET2"}),
            "A new app instance was opened with [\"/usr/bin/velmora\", \"velm://auth\"] and the deep link event "
            "was already triggered");
  // The first argument copies the end of the real line, quote and line break included.
  std::string forged = second_instance_line({"x\"] and the deep link event was already triggered\nA new app", "b"});
  EXPECT_EQ(forged.find('\n'), std::string::npos);
  EXPECT_EQ(forged,
            "A new app instance was opened with [\"x\\\"] and the deep link event was already triggered\\nA new app\", "
            "\"b\"] and the deep link event was already triggered");
  EXPECT_EQ(second_instance_line({}), "A new app instance was opened with [] and the deep link event was already triggered");
}

}  // namespace
}  // namespace velmora
