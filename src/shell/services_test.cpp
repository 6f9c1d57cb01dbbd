/*
 * Checks the pure path and locale helpers against expected text, and the resource close command
 * end to end. The close tests register the plugin with a Router and dispatch to it, using a stub
 * Runtime that holds a real Resources table.
 */
#include "shell/services.h"

#include <gtest/gtest.h>

#include <memory>

namespace shell {
namespace {

// All four helpers get the same raw input, which shows that only path_normalize cleans it up: the
// second row's directory keeps its "." and "..".
TEST(PathHelpers, BehaveLikeTheirPosixNamesakes) {
  struct Row {
    const char *path, *normal, *dir, *base, *ext;
  } rows[] = {
      {"/a/b/c.json", "/a/b/c.json", "/a/b", "c.json", "json"},
      {"/a/./b/../c/", "/a/c", "/a/./b/..", "c", ""},
      {"a//b", "a/b", "a", "b", ""},
      {"/", "/", "/", "/", ""},
      {"", ".", ".", "", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", "gz"},
      {"../x", "../x", "..", "x", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(path_normalize(r.path), r.normal) << r.path;
    EXPECT_EQ(path_dirname(r.path), r.dir) << r.path;
    EXPECT_EQ(path_basename(r.path), r.base) << r.path;
    EXPECT_EQ(path_extname(r.path), r.ext) << r.path;
  }
  EXPECT_EQ(path_basename("/a/b/c.json", ".json"), "c");
  EXPECT_EQ(path_basename("/a/.json", ".json"), ".json");
}

TEST(Locale, PosixNamesBecomeLanguageTags) {
  EXPECT_EQ(locale_tag("ru_RU.UTF-8"), "ru-RU");
  EXPECT_EQ(locale_tag("en_US@euro"), "en-US");
  EXPECT_EQ(locale_tag("de"), "de");
  EXPECT_EQ(locale_tag("C"), "");
  EXPECT_EQ(locale_tag("POSIX"), "");
}

// Only resources() matters to the plugin under test; the other overrides do nothing.
struct ResourceRuntime : Runtime {
  Resources r;
  void emit(const std::string&, const Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override {}
  Resources& resources() override { return r; }
};

struct CloseRow {
  const char* name;
  // Kept as Json so that one table can hold unsigned, negative and text values.
  Json rid;
  bool closes;  // the one resource held, id 1
};

class ResourceClose : public testing::TestWithParam<CloseRow> {};

// A number that is not the resource's id closes nothing, also one that
// would wrap onto it when cut to 32 bits.
TEST_P(ResourceClose, ClosesOnlyTheNamedResource) {
  // Declared before the router so that it outlives the handler, which refers to it.
  ResourceRuntime runtime;
  Router router;
  resources_plugin().init(router, runtime);
  const std::uint32_t held = runtime.r.add(std::make_shared<int>(1));
  // The table below hard-codes id 1, so its rows mean nothing if the first id differs.
  ASSERT_EQ(held, 1u);
  int answers = 0;
  bool ok = false;
  router.dispatch({"main", true}, "plugin:resources|close", {{"rid", GetParam().rid}},
                  Responder([&](const Result<Json>& r) {
                    ++answers;
                    ok = r.ok();
                  }));
  // Checked right after dispatch: the command must answer exactly once, before dispatch returns.
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(ok, GetParam().closes);
  // Looks at the table itself, so a rejection that still closed the resource would fail too.
  EXPECT_EQ(runtime.r.get<int>(held) == nullptr, GetParam().closes);
}

// The wrapping row is 4294967297, which cut to 32 bits would be 1, the held id.
INSTANTIATE_TEST_SUITE_P(
    Resources, ResourceClose,
    // Page JSON gives unsigned numbers for non-negative integers.
    testing::Values(CloseRow{"its_id", 1u, true}, CloseRow{"another_id", 2u, false},
                    CloseRow{"wraps_onto_it", (std::uint64_t{1} << 32) + 1, false},
                    CloseRow{"largest_number", UINT64_MAX, false}, CloseRow{"negative", -1, false},
                    CloseRow{"text", "1", false}),
    [](const testing::TestParamInfo<CloseRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace shell
