/*
 * Checks version parsing and ordering, endpoint templates and manifest decoding, mostly through
 * tables whose rows each run as a separate test. Manifest rows go through Json::parse straight
 * into decode_manifest, so the depth test at the end is the one that exercises
 * parse_manifest_json. The tests work on literal input and share no state, so they can run in any
 * order.
 */
#include "manifest.h"

#include <gtest/gtest.h>

namespace updates {
namespace {

// A bad literal is reported and 0.0.0 returned, so the test continues without reading a failed
// result. EXPECT is used because the ASSERT macros only work in functions returning void.
Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message);
  return parsed.ok() ? *parsed : Version{};
}

// The name becomes the suffix of the test name, so within a table it must be unique and made of
// letters, digits and underscores. The same holds for the other row types below.
struct Order {
  const char* name;
  const char* lower;
  const char* higher;
};

class Precedence : public testing::TestWithParam<Order> {};

// Both directions are checked, since a comparison that always came out negative would pass the
// first line alone.
TEST_P(Precedence, LowerRanksBelowHigher) {
  EXPECT_LT(compare_versions(v(GetParam().lower), v(GetParam().higher)), 0);
  EXPECT_GT(compare_versions(v(GetParam().higher), v(GetParam().lower)), 0);
}

// Several rows would come out the other way under a simpler rule: as text "9" is above "10" and
// "alpha.2" above "alpha.10". The long identifiers have 20 and 21 digits and exceed 64 bits. In
// the last row rc.1 against rc.2 decides, although the build "zzz" is above "aaa".
INSTANTIATE_TEST_SUITE_P(
    Semver, Precedence,
    testing::Values(Order{"patch", "1.1.0", "1.1.1"}, Order{"minor_beats_patch", "1.1.9", "1.2.0"},
                    Order{"major_numeric_not_text", "9.0.0", "10.0.0"},
                    Order{"prerelease_below_release", "1.2.0-beta.1", "1.2.0"},
                    Order{"numeric_identifiers_numerically", "1.0.0-alpha.2", "1.0.0-alpha.10"},
                    Order{"numeric_below_alphanumeric", "1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    Order{"alphanumeric_by_ascii", "1.0.0-Beta", "1.0.0-alpha"},
                    Order{"shorter_list_first", "1.0.0-alpha", "1.0.0-alpha.1"},
                    Order{"long_numeric_identifier", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
                    Order{"build_breaks_tie", "1.0.0", "1.0.0+1"},
                    Order{"build_numeric", "1.0.0+2", "1.0.0+10"},
                    Order{"build_after_prerelease", "1.0.0-rc.1+zzz", "1.0.0-rc.2+aaa"}),
    [](const auto& row) { return std::string(row.param.name); });

// Pre-release and build are both set, so both lists are walked to their end before zero is
// returned.
TEST(Precedence, EqualVersionsCompareEqual) {
  EXPECT_EQ(compare_versions(v("1.2.3-rc.1+b.5"), v("1.2.3-rc.1+b.5")), 0);
}

struct BadVersion {
  const char* name;
  const char* text;
};

class VersionErrors : public testing::TestWithParam<BadVersion> {};

// Only the presence of a reason is checked, so rewording a message does not break these rows. Some
// rows of the manifest table do fix the wording.
TEST_P(VersionErrors, AreRefusedWithAReason) {
  auto parsed = parse_version(GetParam().text);
  ASSERT_FALSE(parsed.ok());
  EXPECT_FALSE(parsed.error().message.empty());
}

// The overflow row is one above the largest 64-bit value. "-1.2.3" fails because the dash leaves
// no numbers before it. "V1.2.3" fails because parse_version strips no prefix at all; small "v" is
// removed earlier, in decode_manifest.
INSTANTIATE_TEST_SUITE_P(
    Semver, VersionErrors,
    testing::Values(BadVersion{"empty", ""}, BadVersion{"two_parts", "1.2"}, BadVersion{"four_parts", "1.2.3.4"},
                    BadVersion{"leading_zero", "01.2.3"}, BadVersion{"prerelease_leading_zero", "1.2.3-01"},
                    BadVersion{"empty_prerelease", "1.2.3-"}, BadVersion{"empty_identifier", "1.2.3-a..b"},
                    BadVersion{"empty_build", "1.2.3+"}, BadVersion{"bad_character", "1.2.3-a_b"},
                    BadVersion{"overflow", "18446744073709551616.0.0"}, BadVersion{"sign", "-1.2.3"},
                    BadVersion{"spaces", " 1.2.3"}, BadVersion{"capital_v", "V1.2.3"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Version, TextRoundTrips) {
  EXPECT_EQ(v("1.2.3-rc.1+build.7").text(), "1.2.3-rc.1+build.7");
  // The largest value that still fits, the counterpart of the overflow row above.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

struct Template {
  const char* name;
  const char* tmpl;
  const char* version;
  const char* expected;
};

class Templates : public testing::TestWithParam<Template> {};

// Target and arch are literals rather than os_word and arch_word, so the expected URLs hold on
// every architecture.
TEST_P(Templates, ReplaceEncodedAndPlainWords) {
  EXPECT_EQ(render_endpoint(GetParam().tmpl, v(GetParam().version), "linux", "x86_64"), GetParam().expected);
}

// In the row with a build part only '+' turns into %2B, while dots and the dash stay. The repeated
// word shows that every occurrence is replaced, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, Templates,
    testing::Values(
        Template{"plain", "https://u.example/vevur/{{target}}/{{arch}}/manifest.json", "0.4.5",
                 "https://u.example/vevur/linux/x86_64/manifest.json"},
        Template{"encoded", "https://u.example/vevur/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/m?v=%7B%7Bcurrent_version%7D%7D",
                 "1.0.0", "https://u.example/vevur/linux/x86_64/m?v=1.0.0"},
        Template{"version_plus_encoded", "https://u.example/{{current_version}}", "1.0.0-rc.1+build.5",
                 "https://u.example/1.0.0-rc.1%2Bbuild.5"},
        Template{"repeated_words", "https://u.example/{{arch}}/{{arch}}", "1.0.0", "https://u.example/x86_64/x86_64"},
        Template{"no_words", "https://u.example/fixed.json", "1.0.0", "https://u.example/fixed.json"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Endpoint, VersionEncodingCoversControlDelPlusAndNonAscii) {
  // The two bytes of the accented letter are encoded one by one, as %C3 and %A9. The space stays,
  // as it is not below 0x20.
  EXPECT_EQ(encode_version(std::string("a+b\x01\x7f\xc3\xa9 z")), "a%2Bb%01%7F%C3%A9 z");
}

// The architecture is only compared on x86_64 builds; elsewhere this test covers the system word
// alone.
TEST(Endpoint, PlatformWordsOfThisBuild) {
  EXPECT_EQ(os_word(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(arch_word(), "x86_64");
#endif
}

// A non-empty error is the expected beginning of the message, not the whole of it.
struct Decode {
  const char* name;
  const char* json;
  const char* error;  // empty: decodes
};

class ManifestDecoding : public testing::TestWithParam<Decode> {};

TEST_P(ManifestDecoding, AcceptsOrNamesTheFault) {
  auto m = decode_manifest(Json::parse(GetParam().json));
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
  } else {
    ASSERT_FALSE(m.ok());
    // Comparing just the beginning lets a row leave out the detail that follows, such as the
    // reason for a refused date or the text from GLib.
    EXPECT_EQ(m.error().message.substr(0, std::string(GetParam().error).size()), GetParam().error);
  }
}

// The accepted date combines a leap day, second 60, a fraction and an offset, so each of those
// branches runs. The refused dates lack an offset, use 29 February in 2023 or use hour 24. A
// numeric version is refused rather than converted to text.
INSTANTIATE_TEST_SUITE_P(
    Manifest, ManifestDecoding,
    testing::Values(
        Decode{"dynamic", R"({"version":"1.2.0","url":"https://u.example/a.tar.gz","signature":"c2ln"})", ""},
        Decode{"static", R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://u.example/a","signature":"s"}}})", ""},
        Decode{"name_alias", R"({"name":"v1.2.0","url":"https://u.example/a","signature":"s"})", ""},
        Decode{"unknown_field", R"({"version":"1.2.0","url":"https://u.example/a","signature":"s","extra":[1]})", ""},
        Decode{"version_incomplete", R"({"version":"1","url":"https://u.example/a","signature":"s"})", "unexpected end of input"},
        Decode{"pub_date_ok", R"({"version":"1.0.0","pub_date":"2024-02-29T23:59:60.5+03:00","url":"https://u.example/a","signature":"s"})", ""},
        Decode{"pub_date_no_offset", R"({"version":"1.0.0","pub_date":"2024-01-01T10:00:00","url":"https://u.example/a","signature":"s"})",
               "invalid value for `pub_date`: "},
        Decode{"pub_date_not_leap", R"({"version":"1.0.0","pub_date":"2023-02-29T10:00:00Z","url":"https://u.example/a","signature":"s"})",
               "invalid value for `pub_date`: "},
        Decode{"pub_date_hour", R"({"version":"1.0.0","pub_date":"2023-02-01T24:00:00Z","url":"https://u.example/a","signature":"s"})",
               "invalid value for `pub_date`: "},
        Decode{"missing_url", R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
        Decode{"missing_signature", R"({"version":"1.0.0","url":"https://u.example/a"})",
               "the `signature` field was not set on the updater response"},
        Decode{"missing_version", R"({"url":"https://u.example/a","signature":"s"})", "missing field `version`"},
        Decode{"both_names", R"({"version":"1.0.0","name":"1.0.0","url":"https://u.example/a","signature":"s"})",
               "duplicate field `version`"},
        Decode{"version_number", R"({"version":1,"url":"https://u.example/a","signature":"s"})", "invalid type: number"},
        Decode{"platform_without_signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://u.example/a"}}})",
               "missing field `signature`"},
        Decode{"platform_bad_url", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"not a url","signature":"s"}}})",
               "invalid URL in `url`"},
        Decode{"not_an_object", R"(["1.0.0"])", "invalid type: sequence"}),
    [](const auto& row) { return std::string(row.param.name); });

// Empty notes must stay present and not turn into absent ones, so has_value is checked apart from
// the text.
TEST(Manifest, LeadingVsAreStrippedAndNotesKept) {
  auto m = decode_manifest(Json::parse(R"({"version":"vv1.2.0","notes":"","url":"https://u.example/a","signature":"s"})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->version.text(), "1.2.0");
  ASSERT_TRUE(m->notes.has_value());
  EXPECT_EQ(*m->notes, "");
  EXPECT_FALSE(m->pub_date.has_value());
}

// The top-level pair would suit any platform, yet the lookup for linux-x86_64 must fail because
// the table lacks that key.
TEST(Manifest, PlatformsWinOverTheTopLevelPair) {
  auto m = decode_manifest(Json::parse(
      R"({"version":"1.2.0","url":"https://u.example/top","signature":"top",
          "platforms":{"darwin-x86_64":{"url":"https://u.example/mac","signature":"mac"}}})"));
  ASSERT_TRUE(m.ok());
  auto entry = select_platform(*m, "linux-x86_64");
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message, "the platform `linux-x86_64` was not found on the response `platforms` object");
  auto mac = select_platform(*m, "darwin-x86_64");
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->url, "https://u.example/mac");
}

// The key is deliberately no real platform: without a table it must not matter.
TEST(Manifest, DynamicFormServesEveryPlatform) {
  auto m = decode_manifest(Json::parse(R"({"version":"1.2.0","url":"https://u.example/a","signature":"s"})"));
  ASSERT_TRUE(m.ok());
  auto entry = select_platform(*m, "anything");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->signature, "s");
}

// Only brackets outside strings count towards the depth bound.
TEST(ManifestJson, DepthBound) {
  // Exactly 256 levels have to pass, and the extra pair in the next string makes 257. The third
  // string holds over a thousand brackets inside a text value but nests only three levels: object,
  // array, object.
  const std::string at_bound = std::string(256, '[') + std::string(256, ']');
  const std::string past = "[" + at_bound + "]";
  const std::string in_strings = R"({"notes":")" + std::string(1000, '[') + R"(\"[[[","x":[{}]})";
  EXPECT_TRUE(parse_manifest_json(at_bound).ok());
  EXPECT_TRUE(parse_manifest_json(in_strings).ok());
  auto deep = parse_manifest_json(past);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "the release JSON is nested more than 256 levels deep");
  // An escaped quote does not end a string: the brackets after it still are text.
  EXPECT_TRUE(parse_manifest_json(R"(["\")" + std::string(300, '[') + R"("])").ok());
  // An unclosed object is within the depth bound, so the failure comes from the JSON parser. It
  // shows that the parser's exception arrives as an Error with its text kept.
  auto broken = parse_manifest_json("{");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message.find("parse_error"), std::string::npos);
}

}  // namespace
}  // namespace updates
