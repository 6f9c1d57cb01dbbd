/*
 * Runs one table of addresses through both navigation verdicts and steps a crash budget through
 * made-up times. Each row names the verdict expected for the main frame and for a new window, so
 * the two policies are compared on the same input. No clock is read, which keeps the window edges
 * exact.
 */
#include "shell/navigation.h"

#include <string>

#include <gtest/gtest.h>

namespace shell {
namespace {

constexpr const char* kApp = "app://localhost";

struct NavRow {
  const char* name;
  const char* url;
  // Passed as the click for the main frame and as the gesture for a new window.
  bool by_user;
  NavigationVerdict main_frame;
  NavigationVerdict new_window;
};

class Navigation : public ::testing::TestWithParam<NavRow> {};

TEST_P(Navigation, TheTopLevelViewOnlyShowsTheAppsOrigin) {
  const NavRow& row = GetParam();
  EXPECT_EQ(main_frame_verdict(row.url, kApp, row.by_user), row.main_frame);
  EXPECT_EQ(new_window_verdict(row.url, kApp, row.by_user), row.new_window);
}

using V = NavigationVerdict;
// The whole origin has to match: another host, a port or a user-info part before the host makes
// the address foreign. The app's own origin is allowed in the main frame but refused as a new
// window, even on a click.
INSTANTIATE_TEST_SUITE_P(
    Rows, Navigation,
    ::testing::Values(NavRow{"AppDocument", "app://localhost/", false, V::Allow, V::Refuse},
                      NavRow{"AppDocumentClicked", "app://localhost/x?y#z", true, V::Allow, V::Refuse},
                      NavRow{"AppSchemeInCapitals", "APP://localhost/", false, V::Allow, V::Refuse},
                      NavRow{"ScriptToTheWeb", "https://example.org/", false, V::Refuse, V::Refuse},
                      NavRow{"ClickToTheWeb", "https://example.org/", true, V::OpenOutside, V::OpenOutside},
                      NavRow{"DroppedFile", "file:///etc/passwd", false, V::Refuse, V::Refuse},
                      NavRow{"AboutBlank", "about:blank", false, V::Refuse, V::Refuse},
                      NavRow{"ClickToAboutBlank", "about:blank", true, V::OpenOutside, V::OpenOutside},
                      NavRow{"OtherHostOfTheScheme", "app://evil/", false, V::Refuse, V::Refuse},
                      NavRow{"UserInfoTrick", "app://localhost@evil.example/", false, V::Refuse, V::Refuse},
                      NavRow{"OtherPort", "app://localhost:8080/", false, V::Refuse, V::Refuse},
                      NavRow{"Data", "data:text/html,<script>1</script>", false, V::Refuse, V::Refuse},
                      NavRow{"Empty", "", false, V::Refuse, V::Refuse}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CrashBudget, AllowsAFewReloadsPerWindowThenStops) {
  CrashBudget budget(3, 60'000);
  EXPECT_TRUE(budget.allow(1'000));
  EXPECT_TRUE(budget.allow(2'000));
  EXPECT_TRUE(budget.allow(3'000));
  EXPECT_FALSE(budget.allow(4'000));
  // 61'000 - 1'000 is exactly the 60'000 window, which still counts as inside it. One millisecond
  // later the count restarts at 1, and the refused calls have not pushed the window on.
  EXPECT_FALSE(budget.allow(61'000));
  // A crash long after the last burst counts afresh.
  EXPECT_TRUE(budget.allow(61'001));
  EXPECT_TRUE(budget.allow(62'000));
}

}  // namespace
}  // namespace shell
