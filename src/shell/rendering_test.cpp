/*
 * Checks the choice of compositing policy from end to end: naming the renderer, reading the
 * setting, combining the two, and probing the renderer on a separate thread. The first three are
 * pure functions driven by tables. The probe tests run real threads and pass shared atomics into
 * the lambdas, because a detached probe can outlive the object that started it. Their 5 s bounds
 * are generous limits for probes that answer at once; only the hanging probe is meant to run out
 * of time.
 */
#include "shell/rendering.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

struct RendererRow {
  const char* name;
  const char* renderer;
  GlRenderer expected;
};

class ClassifyRenderer : public ::testing::TestWithParam<RendererRow> {};

// Classification looks for known words anywhere in the lower-cased string. The AMD and SVGA3D rows
// contain LLVM yet count as hardware, because the word sought is llvmpipe; a string with no known
// word is taken for hardware, and a blank one is Unknown.
TEST_P(ClassifyRenderer, TellsSoftwareFromHardware) {
  EXPECT_EQ(classify_gl_renderer(GetParam().renderer), GetParam().expected) << GetParam().renderer;
}

// Strings as drivers report them (GL_RENDERER).
INSTANTIATE_TEST_SUITE_P(
    Rows, ClassifyRenderer,
    ::testing::Values(
        RendererRow{"Llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", GlRenderer::Software},
        RendererRow{"LlvmpipeOldGallium", "Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)", GlRenderer::Software},
        RendererRow{"Softpipe", "softpipe", GlRenderer::Software},
        RendererRow{"MesaSoftwareRasterizer", "Software Rasterizer", GlRenderer::Software},
        RendererRow{"Swrast", "Mesa DRI swrast", GlRenderer::Software},
        RendererRow{"MesaXlib", "Mesa X11", GlRenderer::Software},
        RendererRow{"SwiftShader", "Google SwiftShader", GlRenderer::Software},
        RendererRow{"WslWarp", "D3D12 (Microsoft Basic Render Driver)", GlRenderer::Software},
        RendererRow{"ZinkOverLavapipe", "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))",
                    GlRenderer::Software},
        RendererRow{"AppleSoftware", "Apple Software Renderer", GlRenderer::Software},
        RendererRow{"IntelIris", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", GlRenderer::Hardware},
        RendererRow{"AmdRadeonsi", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)",
                    GlRenderer::Hardware},
        RendererRow{"Nvidia", "NVIDIA GeForce RTX 3060/PCIe/SSE2", GlRenderer::Hardware},
        RendererRow{"Nouveau", "NV167", GlRenderer::Hardware},
        RendererRow{"VirglHostGpu", "virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", GlRenderer::Hardware},
        RendererRow{"VmwareSvga", "SVGA3D; build: RELEASE;  LLVM;", GlRenderer::Hardware},
        RendererRow{"WslHostGpu", "D3D12 (NVIDIA GeForce GTX 1650)", GlRenderer::Hardware},
        RendererRow{"UpperCase", "LLVMPIPE (LLVM 15.0.6, 256 BITS)", GlRenderer::Software},
        RendererRow{"Empty", "", GlRenderer::Unknown},
        RendererRow{"OnlySpaces", "  \n", GlRenderer::Unknown}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ClassifyRenderer, LooksOnlyAtTheBoundedStart) {
  // A driver's string past the bound is not searched: "llvmpipe" far out is ignored.
  std::string renderer(kGlRendererMaxBytes, 'x');
  // The 256 x's fill the bound, so the word after them is cut off and the rest reads as hardware.
  EXPECT_EQ(classify_gl_renderer(renderer + "llvmpipe"), GlRenderer::Hardware);
  // Dropping 8 x's leaves 248, and the 8 letters of llvmpipe then end exactly at byte 256.
  EXPECT_EQ(classify_gl_renderer(renderer.substr(8) + "llvmpipe"), GlRenderer::Software);
}

struct SettingRow {
  const char* name;
  const char* text;
  // nullopt stands for text that is not one of the three words; it is kept apart from Auto, so the
  // caller can tell a bad setting from a chosen one.
  std::optional<Acceleration> expected;
};

class ParseAcceleration : public ::testing::TestWithParam<SettingRow> {};

TEST_P(ParseAcceleration, AcceptsTheThreeWords) {
  EXPECT_EQ(parse_acceleration(GetParam().text), GetParam().expected);
}

// The trimmed, lower-cased text must equal a word in full, so neverever is refused although it
// starts with never.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseAcceleration,
    ::testing::Values(SettingRow{"Auto", "auto", Acceleration::Auto},
                      SettingRow{"Always", "always", Acceleration::Always},
                      SettingRow{"Never", "never", Acceleration::Never},
                      SettingRow{"AnyCaseAndSpaces", " Never\n", Acceleration::Never},
                      SettingRow{"Empty", "", std::nullopt}, SettingRow{"Number", "0", std::nullopt},
                      SettingRow{"WebKitsOnDemand", "on-demand", std::nullopt},
                      SettingRow{"Prefix", "neverever", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards the two functions against drifting apart: a name changed in one alone would no longer
// parse back to its value.
TEST(ParseAcceleration, NamesRoundTrip) {
  for (Acceleration a : {Acceleration::Auto, Acceleration::Always, Acceleration::Never})
    EXPECT_EQ(parse_acceleration(acceleration_name(a)), a);
}

struct ChoiceRow {
  const char* name;
  Acceleration setting;
  GlRenderer probed;
  AccelerationPolicy expected;
};

class ChooseAcceleration : public ::testing::TestWithParam<ChoiceRow> {};

// The probed renderer matters under Auto alone, and there only Software changes anything: Hardware
// and Unknown both leave WebKit's default in place.
TEST_P(ChooseAcceleration, SettingOverridesTheProbe) {
  EXPECT_EQ(choose_acceleration(GetParam().setting, GetParam().probed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChooseAcceleration,
    ::testing::Values(
        ChoiceRow{"AutoSoftwareTurnsCompositingOff", Acceleration::Auto, GlRenderer::Software, AccelerationPolicy::Never},
        ChoiceRow{"AutoHardwareKeepsWebKits", Acceleration::Auto, GlRenderer::Hardware, AccelerationPolicy::Default},
        ChoiceRow{"AutoUnknownKeepsWebKits", Acceleration::Auto, GlRenderer::Unknown, AccelerationPolicy::Default},
        ChoiceRow{"AlwaysOnSoftware", Acceleration::Always, GlRenderer::Software, AccelerationPolicy::Always},
        ChoiceRow{"AlwaysOnHardware", Acceleration::Always, GlRenderer::Hardware, AccelerationPolicy::Always},
        ChoiceRow{"NeverOnHardware", Acceleration::Never, GlRenderer::Hardware, AccelerationPolicy::Never},
        ChoiceRow{"NeverOnUnknown", Acceleration::Never, GlRenderer::Unknown, AccelerationPolicy::Never}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RendererProbe, GivesTheAnswerOfAQuickProbeAndReleasesItsDisplay) {
  // Shared and atomic because the release runs on the probe's thread while the test reads the
  // count on its own.
  auto released = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(probe_within([released] { return ProbeResult{"llvmpipe (LLVM 15.0.6, 256 bits)", [released] { ++*released; }}; }, 5s),
            "llvmpipe (LLVM 15.0.6, 256 bits)");
  // The probe thread calls the release under the slot's mutex before it marks the answer done, so
  // wait cannot return the string while the count is still 0.
  EXPECT_EQ(released->load(), 1) << "released before the waiter went on";
}

TEST(RendererProbe, AFailedProbeGivesNothing) {
  // An empty renderer string means failure, so wait turns it into nullopt even though the probe
  // finished in time.
  EXPECT_EQ(probe_within([] { return ProbeResult{}; }, 5s), std::nullopt);
  // The exception is caught on the probe's thread, where letting it escape would end the process,
  // and becomes an empty result.
  EXPECT_EQ(probe_within([]() -> ProbeResult { throw std::runtime_error("no EGL"); }, 5s), std::nullopt);
}

TEST(RendererProbe, CutsALongAnswerAtTheBound) {
  // Four times the bound, 1024 bytes, is cut to 256. The release is left empty, which the probe
  // thread checks for before calling it.
  auto answer = probe_within([] { return ProbeResult{std::string(kGlRendererMaxBytes * 4, 'r'), {}}; }, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), kGlRendererMaxBytes);
}

TEST(RendererProbe, AHangingProbeCostsAtMostTheBoundAndItsLateAnswerIsDropped) {
  // Held by shared pointers copied into the probe, since its thread is still running when the
  // inner block ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto released_display = std::make_shared<std::atomic<bool>>(false);
  auto started = std::chrono::steady_clock::now();
  {
    RendererProbe probe([release, finished, released_display] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      finished->store(true);
      return ProbeResult{"llvmpipe", [released_display] { released_display->store(true); }};
    });
    // Running out of time also marks the slot abandoned, and that mark is what later keeps the
    // probe from calling its release.
    EXPECT_EQ(probe.wait(100ms), std::nullopt);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 100ms);
    // Not a speed goal: only that the wait did not follow the hung probe.
    EXPECT_FALSE(finished->load());
    // The slot is already abandoned, so this call returns at once and does not wait another 100
    // ms.
    EXPECT_EQ(probe.wait(100ms), std::nullopt) << "the answer is given once";
  }
  // The probe ends after its owner is gone; it writes into nothing freed.
  release->store(true);
  // Gives the freed probe at least 5 s to report, so a slow machine does not fail the test and a
  // stuck thread does not hang it.
  for (int i = 0; i < 5000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished->load());
  // The finished flag is set before the probe returns, so the thread still needs a moment to take
  // the lock and find the slot abandoned.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(released_display->load()) << "a late probe must not end a display someone else may use now";
}

}  // namespace
}  // namespace shell
