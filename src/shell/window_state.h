#pragma once
// The main window's place on screen: what is remembered between runs, where
// it opens, and where its borderless edges resize it; and the title it shows
// the desktop. Pure functions; the backend feeds them what the display and
// the page report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowState {
  Rect bounds;  // the normal (not maximized) frame, in screen coordinates
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// The saved file is small; anything larger is not ours.
inline constexpr std::size_t kWindowStateMaxBytes = 4096;

// nullopt for anything but a well-formed record of plausible numbers.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string window_state_json(const WindowState& state);

struct Size {
  int width = 0, height = 0;
};

// Where the window opens. The saved frame, grown to the minimum and kept
// inside the work area of the monitor it mostly lies on (or the primary one
// when it lies on none, say after that monitor was unplugged); without a
// saved frame, the first-start size centred on the primary monitor.
WindowState place_window(const std::optional<WindowState>& saved, const std::vector<Rect>& work_areas,
                         std::size_t primary, Size first_start, Size minimum);

enum class Edge { None, North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast };

// Which edge a point of a width x height window is on: `border` pixels deep,
// with corners `corner` pixels long along each side.
Edge resize_edge(int x, int y, int width, int height, int border, int corner);
// The pointer shape for an edge (a CSS cursor name); "" for none.
const char* edge_cursor_name(Edge edge);

// Task bars and window lists cut long titles anyway; a page cannot hand the
// window manager more than this (bytes of UTF-8).
inline constexpr std::size_t kWindowTitleMaxBytes = 256;

// The window's title for the document's: spaces and line breaks folded,
// cut at a character boundary within kWindowTitleMaxBytes, `fallback` when
// nothing is left.
std::string window_title(std::string_view document_title, std::string_view fallback);

}  // namespace shell
