/*
 * Tests the root check, the loading of settings from a fake environment, the shapes of the build
 * defaults and the effect of the rendering setting. The tests share g_env, so each one that uses
 * it clears it before filling it.
 */
#include "config.h"
#include "shell/rendering.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Global because load_settings takes a plain function pointer, which cannot carry captured state.
std::map<std::string, std::string> g_env;
// The pointer is valid until the entry changes; load_settings copies the value at once.
const char* fake_getenv(const char* key) {
  auto it = g_env.find(key);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(StartAsRoot, IsRefusedUnlessAskedForInSoManyWords) {
  struct Row {
    unsigned uid, euid;
    const char* allow;
    bool refused;
  };
  // The near misses "", "0", "yes" and "1 " pin that the override is compared in full.
  for (const Row& r : {Row{1000, 1000, nullptr, false}, Row{1000, 1000, "0", false}, Row{0, 0, nullptr, true},
                       Row{0, 0, "", true}, Row{0, 0, "0", true}, Row{0, 0, "yes", true}, Row{0, 0, "1 ", true},
                       // A set-user-id start either way is root's too.
                       Row{1000, 0, nullptr, true}, Row{0, 1000, nullptr, true}, Row{0, 0, "1", false}})
    EXPECT_EQ(refuses_root(r.uid, r.euid, r.allow), r.refused) << r.uid << "/" << r.euid << " " << (r.allow ? r.allow : "(unset)");
}

TEST(Settings, EnvironmentOverridesEachDefault) {
  g_env.clear();
  Settings defaults = load_settings(&fake_getenv);
  for (const SettingInfo& row : setting_table()) {
    EXPECT_EQ(defaults.*row.field, row.build_default) << row.env;
    EXPECT_TRUE(row.env.starts_with("VELMORA_")) << row.env;
  }
  // Each variable gets a value of its own, so two rows that point at the same field would be
  // caught.
  for (const SettingInfo& row : setting_table()) g_env[std::string(row.env)] = "override-" + std::string(row.env);
  Settings overridden = load_settings(&fake_getenv);
  for (const SettingInfo& row : setting_table()) EXPECT_EQ(overridden.*row.field, "override-" + std::string(row.env));
  g_env.clear();
  g_env["VELMORA_API_URL"] = "";
  EXPECT_EQ(load_settings(&fake_getenv).api_url, defaults.api_url) << "an empty variable keeps the default";
}

// Length and digits are checked apart: 19 characters, none of them outside 0 to 9.
TEST(Settings, ProductionDefaultsHaveTheirShapes) {
  Settings s = load_settings(nullptr);
  EXPECT_TRUE(s.api_url.ends_with("/"));
  EXPECT_TRUE(s.events_url.starts_with("wss://") && s.events_url.ends_with("/events/ws/connect"));
  EXPECT_FALSE(s.site2_url.ends_with("/"));
  EXPECT_EQ(s.discord_app_id.size(), 19u);
  EXPECT_EQ(s.discord_app_id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Settings, RenderingModeProbesByDefaultAndTheVariableForcesIt) {
  EXPECT_EQ(shell::parse_acceleration(load_settings(nullptr).hardware_acceleration), shell::Acceleration::Auto);
  // With a software renderer given, "always" must still yield Always.
  for (auto [word, mode] : {std::pair{"never", shell::Acceleration::Never}, std::pair{"always", shell::Acceleration::Always}}) {
    g_env.clear();
    g_env["VELMORA_HARDWARE_ACCELERATION"] = word;
    Settings s = load_settings(&fake_getenv);
    ASSERT_EQ(shell::parse_acceleration(s.hardware_acceleration), mode) << word;
    // The setting wins over what the machine's renderer would pick.
    EXPECT_EQ(shell::choose_acceleration(mode, shell::GlRenderer::Software),
              mode == shell::Acceleration::Never ? shell::AccelerationPolicy::Never : shell::AccelerationPolicy::Always);
  }
  g_env.clear();
}

}  // namespace
}  // namespace velmora
