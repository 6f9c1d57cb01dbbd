/*
 * Checks the permission rules through the real router, one table row per call, and the scope
 * patterns on their own. Each row registers a counting stub under the command's name, dispatches
 * the call as a given caller and compares the answer, the stub's run count and the error kind with
 * what the row expects. The settings are pinned by sites(), so the opener rows do not depend on
 * the build's default addresses.
 */
#include "capabilities.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using shell::Json;

// The null lookup keeps the machine's environment out. One site ends in a slash and the other does
// not, so both spellings go through the origin step.
Settings sites() {
  Settings s = load_settings(nullptr);
  s.site_url = "https://velmora.net/";
  s.site2_url = "https://velmora.tv";
  return s;
}

// `label` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `allowed` drives all the expectations of a row.
struct PermissionCase {
  const char* label;
  shell::Caller caller;
  const char* name;  // plugin:<service>|<command>
  Json args;
  bool allowed;
};

class Permissions : public ::testing::TestWithParam<PermissionCase> {};

// Runs the real router with a stub behind every command, so the only thing
// that decides is the permission check (and the caller check before it).
TEST_P(Permissions, DecideBeforeTheServiceRuns) {
  const PermissionCase& c = GetParam();
  shell::Router router;
  router.set_authorizer(make_authorizer(sites()));
  int ran = 0;
  // Skips the 7 characters of "plugin:", so "plugin:window|minimize" leaves "window|minimize",
  // which is split at the bar. Every row's name needs both the prefix and the bar.
  std::string_view rest = std::string_view(c.name).substr(7);
  auto bar = rest.find('|');
  // The stub is registered for ungranted commands too, so a refusal cannot come from the command
  // being unknown.
  router.add_service_command_sync(std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1)),
                                  [&](const shell::Args&) -> shell::Result<Json> {
                                    ++ran;
                                    return Json(nullptr);
                                  });
  // Stays empty if dispatch returns without answering; the assertion then stops the test before
  // `out` is dereferenced.
  std::optional<shell::Result<Json>> out;
  router.dispatch(c.caller, c.name, c.args, shell::Responder([&](const shell::Result<Json>& r) { out = r; }));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ok(), c.allowed) << (out->ok() ? "" : out->error().message);
  // A refused call must not reach the stub at all, and a permitted one must reach it exactly once.
  EXPECT_EQ(ran, c.allowed ? 1 : 0);
  if (!c.allowed) {
    EXPECT_EQ(out->error().kind, shell::ErrorKind::NotAllowed);
  }
}

// The one caller that gets through: window "main" with the second field true. Rows with another
// window name or with false there expect a refusal even for granted commands such as app|version.
const shell::Caller kMain{"main", true};

INSTANTIATE_TEST_SUITE_P(
    Table, Permissions,
    ::testing::Values(
        PermissionCase{"minimize", kMain, "plugin:window|minimize", Json::object(), true},
        PermissionCase{"toggle_maximize", kMain, "plugin:window|toggle_maximize", Json::object(), true},
        PermissionCase{"close", kMain, "plugin:window|close", Json::object(), true},
        PermissionCase{"fullscreen", kMain, "plugin:window|set_fullscreen", {{"value", true}}, true},
        PermissionCase{"drag", kMain, "plugin:window|start_dragging", Json::object(), true},
        PermissionCase{"size_query", kMain, "plugin:window|inner_size", Json::object(), true},
        PermissionCase{"set_size", kMain, "plugin:window|set_size", {{"value", 1}}, false},
        PermissionCase{"set_position", kMain, "plugin:window|set_position", Json::object(), false},
        PermissionCase{"set_decorations", kMain, "plugin:window|set_decorations", Json::object(), false},
        PermissionCase{"always_on_top", kMain, "plugin:window|set_always_on_top", Json::object(), false},
        PermissionCase{"app_version", kMain, "plugin:app|version", Json::object(), true},
        PermissionCase{"os_type", kMain, "plugin:os|os_type", Json::object(), true},
        PermissionCase{"hostname", kMain, "plugin:os|hostname", Json::object(), false},
        PermissionCase{"restart", kMain, "plugin:process|restart", Json::object(), true},
        PermissionCase{"exit", kMain, "plugin:process|exit", Json::object(), false},
        PermissionCase{"fs_read", kMain, "plugin:fs|read_file", {{"path", "/etc/passwd"}}, false},
        PermissionCase{"url_https_any_host", kMain, "plugin:opener|open_url", {{"url", "https://example.org/x"}}, true},
        PermissionCase{"url_http", kMain, "plugin:opener|open_url", {{"url", "http://example.org/"}}, true},
        PermissionCase{"url_mailto", kMain, "plugin:opener|open_url", {{"url", "mailto:help@velmora.net"}}, true},
        PermissionCase{"url_tel", kMain, "plugin:opener|open_url", {{"url", "tel:+70000000000"}}, true},
        PermissionCase{"url_ftp", kMain, "plugin:opener|open_url", {{"url", "ftp://example.org/"}}, false},
        PermissionCase{"url_file", kMain, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false},
        PermissionCase{"url_javascript", kMain, "plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, false},
        PermissionCase{"url_missing", kMain, "plugin:opener|open_url", Json::object(), false},
        PermissionCase{"url_not_string", kMain, "plugin:opener|open_url", {{"url", 5}}, false},
        PermissionCase{"path_premium", kMain, "plugin:opener|open_path", {{"path", "https://velmora.net/premium"}}, true},
        PermissionCase{"path_second_site", kMain, "plugin:opener|open_path", {{"path", "https://velmora.tv/anime/5"}}, true},
        PermissionCase{"path_other_host", kMain, "plugin:opener|open_path", {{"path", "https://example.org/premium"}}, false},
        PermissionCase{"path_lookalike", kMain, "plugin:opener|open_path", {{"path", "https://velmora.net.evil.io/"}}, false},
        PermissionCase{"path_userinfo", kMain, "plugin:opener|open_path", {{"path", "https://velmora.net@evil.io/"}}, false},
        PermissionCase{"path_http", kMain, "plugin:opener|open_path", {{"path", "http://velmora.net/premium"}}, false},
        PermissionCase{"path_local_file", kMain, "plugin:opener|open_path", {{"path", "/usr/bin/xterm"}}, false},
        PermissionCase{"media_update", kMain, "plugin:media-controls|update", {{"session", nullptr}}, true},
        PermissionCase{"media_other", kMain, "plugin:media-controls|raise", Json::object(), false},
        PermissionCase{"media_foreign_document", {"main", false}, "plugin:media-controls|update", {{"session", nullptr}}, false},
        PermissionCase{"player_load", kMain, "plugin:player|load", {{"url", "https://cdn.example/a.m3u8"}}, true},
        PermissionCase{"player_pip", kMain, "plugin:player|set_picture_in_picture", {{"enabled", true}}, true},
        PermissionCase{"player_probe", kMain, "plugin:player|probe_open", {{"path", "/etc/passwd"}}, false},
        PermissionCase{"player_foreign_document", {"main", false}, "plugin:player|load", {{"url", "https://a/"}}, false},
        PermissionCase{"player_other_window", {"other", true}, "plugin:player|stop", Json::object(), false},
        PermissionCase{"wrong_window", {"other", true}, "plugin:app|version", Json::object(), false},
        PermissionCase{"foreign_document", {"main", false}, "plugin:app|version", Json::object(), false}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Permissions, ScopeFollowsTheSiteSettings) {
  Settings s = sites();
  s.site_url = "http://127.0.0.1:8123/";
  auto all = scopes(s);
  auto open_path = std::find_if(all.begin(), all.end(), [](const Scope& x) { return x.command == "open_path"; });
  ASSERT_NE(open_path, all.end());
  // The whole list is compared, so an extra pattern or a changed order, site_url before site2_url,
  // fails as well.
  EXPECT_EQ(open_path->patterns, (std::vector<std::string>{"http://127.0.0.1:8123/**", "https://velmora.tv/**"}));
}

}  // namespace
}  // namespace velmora
