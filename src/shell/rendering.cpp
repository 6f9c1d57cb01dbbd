#include "rendering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s.substr(0, kGlRendererMaxBytes));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Renderers that rasterize on the CPU: Mesa's (llvmpipe, softpipe, swrast,
// "Software Rasterizer"), Google's SwiftShader, Windows' WARP under WSL
// ("Microsoft Basic Render Driver"), Apple's software renderer, old Mesa's
// Xlib driver ("Mesa X11").
constexpr std::array<std::string_view, 8> kSoftware = {
    "llvmpipe", "softpipe", "swrast", "software", "swiftshader", "basic render driver", "lavapipe", "mesa x11",
};

}  // namespace

std::optional<Acceleration> parse_acceleration(std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "auto") return Acceleration::Auto;
  if (t == "always") return Acceleration::Always;
  if (t == "never") return Acceleration::Never;
  return std::nullopt;
}

std::string_view acceleration_name(Acceleration a) {
  switch (a) {
    case Acceleration::Always: return "always";
    case Acceleration::Never: return "never";
    case Acceleration::Auto: break;
  }
  return "auto";
}

GlRenderer classify_gl_renderer(std::string_view renderer) {
  std::string r = lower(trim(renderer));
  if (r.empty()) return GlRenderer::Unknown;
  for (std::string_view word : kSoftware)
    if (r.find(word) != std::string::npos) return GlRenderer::Software;
  return GlRenderer::Hardware;
}

AccelerationPolicy choose_acceleration(Acceleration setting, GlRenderer probed) {
  switch (setting) {
    case Acceleration::Always: return AccelerationPolicy::Always;
    case Acceleration::Never: return AccelerationPolicy::Never;
    case Acceleration::Auto: break;
  }
  // Unknown keeps WebKit's choice: turning compositing off on a guess would
  // cost a machine with a real GPU its smooth scrolling and video.
  return probed == GlRenderer::Software ? AccelerationPolicy::Never : AccelerationPolicy::Default;
}

struct RendererProbe::Slot {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the waiter has gone on without the answer
  std::string answer;
};

RendererProbe::RendererProbe(std::function<ProbeResult()> probe) : slot_(std::make_shared<Slot>()) {
  std::thread([slot = slot_, probe = std::move(probe)] {
    ProbeResult result;
    try {
      result = probe();
    } catch (...) {
      result = {};
    }
    result.renderer.resize(std::min(result.renderer.size(), kGlRendererMaxBytes));
    std::lock_guard lock(slot->mutex);
    if (slot->abandoned) return;
    // Under the lock: the waiter cannot go on (and WebKit open the same
    // display) while this lets go of it.
    if (result.release) result.release();
    slot->answer = std::move(result.renderer);
    slot->done = true;
    slot->done_cv.notify_all();
  }).detach();
}

RendererProbe::~RendererProbe() {
  std::lock_guard lock(slot_->mutex);
  slot_->abandoned = true;
}

std::optional<std::string> RendererProbe::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(slot_->mutex);
  if (slot_->abandoned) return std::nullopt;
  bool in_time = slot_->done_cv.wait_for(lock, bound, [this] { return slot_->done; });
  // Answered once: a later wait gets nothing, and a late probe leaves its display alone.
  slot_->abandoned = true;
  if (!in_time || slot_->answer.empty()) return std::nullopt;
  return std::move(slot_->answer);
}

std::optional<std::string> probe_within(std::function<ProbeResult()> probe, std::chrono::milliseconds bound) {
  RendererProbe p(std::move(probe));
  return p.wait(bound);
}

}  // namespace shell
