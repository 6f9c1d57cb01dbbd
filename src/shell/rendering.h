#pragma once
// How the web view draws: WebKit's accelerated compositing pays off on a real
// GPU; over a software GL renderer (llvmpipe in a virtual machine, say) it
// costs start time, memory and a core's worth of CPU for a simple animation.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The setting: probe the machine, or force either way.
enum class Acceleration { Auto, Always, Never };
// What the view is given: WebKit's own default, or a forced policy.
enum class AccelerationPolicy { Default, Always, Never };
enum class GlRenderer { Hardware, Software, Unknown };

// "auto", "always" or "never" (any case, spaces around ignored); nullopt otherwise.
std::optional<Acceleration> parse_acceleration(std::string_view text);
std::string_view acceleration_name(Acceleration a);

// Classifies an OpenGL renderer string (GL_RENDERER); "" is Unknown.
GlRenderer classify_gl_renderer(std::string_view renderer);

AccelerationPolicy choose_acceleration(Acceleration setting, GlRenderer probed);

// Longest renderer string kept; drivers report a few dozen characters.
inline constexpr std::size_t kGlRendererMaxBytes = 256;

// What a probe found, and how to let go of what it opened. The release may
// touch state shared with others (a driver's display that WebKit opens too),
// so it runs only while the answer is still awaited, never late.
struct ProbeResult {
  std::string renderer;
  std::function<void()> release;
};

// Runs `probe` on its own thread; `wait` gives its answer if it comes within
// the bound, so a probe that hangs in a driver costs the start at most that.
// A late answer is dropped and its release skipped.
class RendererProbe {
 public:
  explicit RendererProbe(std::function<ProbeResult()> probe);
  RendererProbe(const RendererProbe&) = delete;
  RendererProbe& operator=(const RendererProbe&) = delete;
  ~RendererProbe();
  // Waits at most `bound` (once); nullopt when the probe failed or is late.
  std::optional<std::string> wait(std::chrono::milliseconds bound);

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Starts a probe and waits for it.
std::optional<std::string> probe_within(std::function<ProbeResult()> probe, std::chrono::milliseconds bound);

}  // namespace shell
