/*
 * Checks the scheme matcher and the life of the kept links around plugin init. The tests run init
 * by hand with a recording runtime, so they can tell what was emitted from what was only stored.
 */
#include "shell/deep_link_service.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Keeps each emitted event with its payload, in order; the other overrides do just enough to make
// the type concrete.
struct RecordingRuntime : Runtime {
  Resources r;
  std::vector<std::pair<std::string, Json>> emitted;
  void emit(const std::string& event, const Json& payload) override { emitted.emplace_back(event, payload); }
  void add_user_script(std::string) override {}
  void quit() override {}
  Resources& resources() override { return r; }
};

TEST(DeepLinks, CurrentLinksAreReplacedByEachDelivery) {
  DeepLinks links("velm");
  EXPECT_EQ(links.links_in({"/bin/velmora", "--automation", "velm://a", "https://x", "VELM:b", "velm"}),
            (std::vector<std::string>{"velm://a", "VELM:b"}));
  EXPECT_TRUE(links.current().is_null());
  links.deliver({"velm://a", "velm://b"});
  EXPECT_EQ(links.current(), Json({"velm://a", "velm://b"}));
  // An empty list is a delivery too, so the result is an empty array and not null.
  links.deliver({});
  EXPECT_EQ(links.current(), Json::array());
}

TEST(SchemeLink, OneMatcherForEveryCaller) {
  struct Row {
    const char* arg;
    bool link;
  } rows[] = {
      {"velm://auth", true}, {"VeLm:x", true},        {"velm:", true},       {"velm", false},
      {"velmora://x", false}, {" velm://x", false},   {"xvelm://x", false},  {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_scheme_link(r.arg, "velm"), r.link) << r.arg;
  // Without the check for an empty scheme, the colon at index 0 would count as a match.
  EXPECT_FALSE(is_scheme_link("://x", "")) << "an empty scheme matches nothing";
}

TEST(DeepLinks, StartLinksAreKeptForThePageNotEmittedBeforeItExists) {
  DeepLinks links("velm");
  Router router;
  RecordingRuntime runtime;
  links.plugin({"/bin/velmora", "velm://auth?access=A&refresh=R"}).init(router, runtime);
  EXPECT_TRUE(runtime.emitted.empty()) << "no page listens while the shell is being built";
  EXPECT_EQ(links.current(), Json({"velm://auth?access=A&refresh=R"}));

  // Later deliveries (handed over by another start) reach the page.
  links.deliver({"velm://anime?id=3"});
  // Init has stored the runtime by now, so exactly one event is recorded.
  ASSERT_EQ(runtime.emitted.size(), 1u);
  EXPECT_EQ(runtime.emitted[0], std::make_pair(std::string(DeepLinks::kEvent), Json({"velm://anime?id=3"})));
  EXPECT_EQ(links.current(), Json({"velm://anime?id=3"}));
}

TEST(DeepLinks, ADeliveryBeforeTheShellRunsIsKept) {
  DeepLinks links("velm");
  links.deliver({"velm://profile/demo"});
  Router router;
  RecordingRuntime runtime;
  // No start argument is a link, so init skips deliver, which would have replaced the earlier list
  // with an empty one.
  links.plugin({"/bin/velmora"}).init(router, runtime);
  EXPECT_TRUE(runtime.emitted.empty());
  EXPECT_EQ(links.current(), Json({"velm://profile/demo"})) << "a start without links keeps what was handed over";
}

}  // namespace
}  // namespace shell
