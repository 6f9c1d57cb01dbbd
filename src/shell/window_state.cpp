/*
 * Converts the window's saved record to and from JSON text and works out its placement, edge hits
 * and title from plain arguments, with no state kept between calls. A refused record comes back as
 * nullopt, which place_window takes as a first start. For a saved frame, place_window settles the
 * size before the position, with overlap choosing the monitor and clamp_span the final
 * coordinates. The Edge that resize_edge finds can go straight to edge_cursor_name.
 */
#include "window_state.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "json_depth.h"

namespace shell {
namespace {

// Far beyond any real screen, small enough that sums never overflow.
constexpr int kMaxCoordinate = 1'000'000;

// The range is checked in 64 bits before narrowing, so 99999999999 is refused instead of being cut
// down to some int.
std::optional<int> coordinate(const nlohmann::json& j, const char* key, int lowest) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  std::int64_t v = it->get<std::int64_t>();
  if (v < lowest || v > kMaxCoordinate) return std::nullopt;
  return static_cast<int>(v);
}

// The area needs 64 bits: two sides of 1,000,000 multiply to 10^12. Rectangles that merely touch
// count as 0.
std::int64_t overlap(const Rect& a, const Rect& b) {
  std::int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  std::int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Puts [pos, pos + len) inside [start, start + room); when it cannot fit,
// its start is kept visible.
int clamp_span(int pos, int len, int start, int room) {
  // This also keeps std::clamp valid, since its upper bound must not lie below its lower one.
  if (len >= room) return start;
  return std::clamp(pos, start, start + room - len);
}

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view text) {
  if (text.size() > kWindowStateMaxBytes) return std::nullopt;
  // One flat record; a NUL would end the parser's reading early.
  if (json_text_fault(text, 1) != JsonTextFault::None) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the is_object test below
  // refuses too.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto x = coordinate(j, "x", -kMaxCoordinate), y = coordinate(j, "y", -kMaxCoordinate);
  auto w = coordinate(j, "width", 1), h = coordinate(j, "height", 1);
  auto m = j.find("maximized");
  if (!x || !y || !w || !h || m == j.end() || !m->is_boolean()) return std::nullopt;
  return WindowState{{*x, *y, *w, *h}, m->get<bool>()};
}

std::string window_state_json(const WindowState& s) {
  return nlohmann::json{{"x", s.bounds.x},
                        {"y", s.bounds.y},
                        {"width", s.bounds.width},
                        {"height", s.bounds.height},
                        {"maximized", s.maximized}}
      .dump();
}

WindowState place_window(const std::optional<WindowState>& saved, const std::vector<Rect>& work_areas,
                         std::size_t primary, Size first_start, Size minimum) {
  // Without monitors, a rectangle of the first-start size at the origin stands in; an out-of-range
  // primary falls back to the first monitor.
  const Rect screen = work_areas.empty() ? Rect{0, 0, first_start.width, first_start.height}
                                         : work_areas[primary < work_areas.size() ? primary : 0];
  if (!saved) {
    Rect r{0, 0, first_start.width, first_start.height};
    // On a screen smaller than the window the margin would be negative; max(0, ...) keeps the top
    // left corner on screen.
    r.x = screen.x + std::max(0, (screen.width - r.width) / 2);
    r.y = screen.y + std::max(0, (screen.height - r.height) / 2);
    return {r, false};
  }
  Rect r = saved->bounds;
  r.width = std::max(r.width, minimum.width);
  r.height = std::max(r.height, minimum.height);
  Rect target = screen;
  // Starting from 0 with a strict comparison leaves the primary chosen when nothing overlaps, and
  // the earlier monitor on a tie.
  std::int64_t best = 0;
  for (const Rect& area : work_areas) {
    if (std::int64_t o = overlap(r, area); o > best) {
      best = o;
      target = area;
    }
  }
  // The minimum is applied last, so it wins over a smaller monitor: 1024 stays 1024 on an 800 wide
  // screen.
  r.width = std::max(minimum.width, std::min(r.width, target.width));
  r.height = std::max(minimum.height, std::min(r.height, target.height));
  r.x = clamp_span(r.x, r.width, target.x, target.width);
  r.y = clamp_span(r.y, r.height, target.y, target.height);
  return {r, saved->maximized};
}

Edge resize_edge(int x, int y, int width, int height, int border, int corner) {
  if (x < 0 || y < 0 || x >= width || y >= height) return Edge::None;
  const bool top = y < border, bottom = y >= height - border, left = x < border, right = x >= width - border;
  if (!top && !bottom && !left && !right) return Edge::None;
  const bool near_top = y < corner, near_bottom = y >= height - corner;
  const bool near_left = x < corner, near_right = x >= width - corner;
  // Corners go before sides because a corner point also lies on a side. With corner 12, (11, 1) is
  // NorthWest and (12, 1) is North.
  if (near_top && near_left) return Edge::NorthWest;
  if (near_top && near_right) return Edge::NorthEast;
  if (near_bottom && near_left) return Edge::SouthWest;
  if (near_bottom && near_right) return Edge::SouthEast;
  if (top) return Edge::North;
  if (bottom) return Edge::South;
  return left ? Edge::West : Edge::East;
}

const char* edge_cursor_name(Edge edge) {
  switch (edge) {
    case Edge::North: return "n-resize";
    case Edge::South: return "s-resize";
    case Edge::East: return "e-resize";
    case Edge::West: return "w-resize";
    case Edge::NorthWest: return "nw-resize";
    case Edge::NorthEast: return "ne-resize";
    case Edge::SouthWest: return "sw-resize";
    case Edge::SouthEast: return "se-resize";
    case Edge::None: break;
  }
  return "";
}

std::string window_title(std::string_view document_title, std::string_view fallback) {
  std::string out;
  bool gap = false;
  // Read as unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and pass
  // for control characters.
  for (unsigned char c : document_title) {
    // Control characters (tabs, line breaks, escapes) become one space.
    if (c < 0x20 || c == 0x7f || c == ' ') {
      // A gap is only noted here and written before the next visible character, so leading and
      // trailing blanks vanish.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(' ');
      gap = false;
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.size() > kWindowTitleMaxBytes) {
    std::size_t end = kWindowTitleMaxBytes;
    // Back to the first byte of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace shell
