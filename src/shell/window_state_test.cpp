/*
 * Checks the window state functions with tables of rows, one parameterized suite each for
 * placement, parsing, edge hits and titles, plus a single round trip through the JSON text. Each
 * row carries its input, the expected result and a name, which the lambda closing each table turns
 * into the test's suffix. Many rows sit on either side of a limit, so a changed comparison or
 * order of steps in the tested code shows up as one named failure.
 */
#include "shell/window_state.h"

#include <string>

#include <gtest/gtest.h>

namespace shell {
namespace {

constexpr Size kFirst{1024, 650};
// Equal to the first-start size, so a first start already meets the minimum.
constexpr Size kMin{1024, 650};
// Two monitors side by side; the left one has a 30 px panel on top.
const std::vector<Rect> kTwo{{0, 30, 1920, 1050}, {1920, 0, 1280, 1024}};

// One call of place_window: the saved frame (nullopt for a first start), the monitors, the index
// of the primary one and the whole expected state.
struct PlaceRow {
  const char* name;
  std::optional<WindowState> saved;
  std::vector<Rect> monitors;
  std::size_t primary;
  WindowState expected;
};

class PlaceWindow : public ::testing::TestWithParam<PlaceRow> {};

// WindowState's defaulted equality compares the frame and the maximized flag together, so a row
// also fails when only the flag is lost.
TEST_P(PlaceWindow, KeepsTheWindowOnAVisibleMonitor) {
  const PlaceRow& row = GetParam();
  EXPECT_EQ(place_window(row.saved, row.monitors, row.primary, kFirst, kMin), row.expected);
}

// Centring on the left monitor gives x = (1920 - 1024) / 2 = 448 and y = 30 + (1050 - 650) / 2 =
// 230. The unplugged row overlaps nothing, so the primary is used and the frame is pushed back to
// the largest position that fits: 1920 - 1100 = 820 and 30 + 1050 - 800 = 280. The frame at x 1800
// has 120 px on the left monitor and 980 on the right, so it moves to 1920.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlaceWindow,
    ::testing::Values(
        PlaceRow{"FirstStartCentredOnPrimary", std::nullopt, kTwo, 0, {{448, 230, 1024, 650}, false}},
        PlaceRow{"FirstStartOnSecondPrimary", std::nullopt, kTwo, 1, {{2048, 187, 1024, 650}, false}},
        PlaceRow{"FirstStartOnASmallScreen", std::nullopt, {{0, 0, 800, 600}}, 0, {{0, 0, 1024, 650}, false}},
        PlaceRow{"FirstStartWithoutMonitors", std::nullopt, {}, 0, {{0, 0, 1024, 650}, false}},
        PlaceRow{"SavedKeptAsIs", WindowState{{100, 200, 1200, 700}, false}, kTwo, 0, {{100, 200, 1200, 700}, false}},
        PlaceRow{"SavedMaximizedKept", WindowState{{100, 200, 1200, 700}, true}, kTwo, 0, {{100, 200, 1200, 700}, true}},
        PlaceRow{"SavedOnSecondMonitor", WindowState{{2000, 100, 1100, 800}, false}, kTwo, 0,
                 {{2000, 100, 1100, 800}, false}},
        PlaceRow{"MonitorUnpluggedMovesToPrimary", WindowState{{4000, 300, 1100, 800}, false}, kTwo, 0,
                 {{820, 280, 1100, 800}, false}},
        PlaceRow{"MostlyOnTheSecondMonitor", WindowState{{1800, 100, 1100, 800}, false}, kTwo, 0,
                 {{1920, 100, 1100, 800}, false}},
        PlaceRow{"AboveThePanel", WindowState{{50, -400, 1100, 800}, false}, kTwo, 0, {{50, 30, 1100, 800}, false}},
        PlaceRow{"LeftOfEverything", WindowState{{-3000, 100, 1100, 800}, false}, kTwo, 0,
                 {{0, 100, 1100, 800}, false}},
        PlaceRow{"GrownToTheMinimum", WindowState{{10, 40, 300, 200}, false}, kTwo, 0, {{10, 40, 1024, 650}, false}},
        PlaceRow{"ShrunkToTheMonitor", WindowState{{0, 0, 5000, 3000}, false}, kTwo, 0, {{0, 30, 1920, 1050}, false}},
        PlaceRow{"NeverBelowTheMinimum", WindowState{{0, 0, 900, 500}, false}, {{0, 0, 800, 600}}, 0,
                 {{0, 0, 1024, 650}, false}}),
    [](const auto& row) { return std::string(row.param.name); });

// The text is a std::string because the size-bound rows are built by appending padding; nullopt as
// the expected value means the record must be refused.
struct ParseRow {
  const char* name;
  std::string text;
  std::optional<WindowState> expected;
};

class ParseWindowState : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseWindowState, AcceptsOnlyAWellFormedRecord) {
  EXPECT_EQ(parse_window_state(GetParam().text), GetParam().expected);
}

// The record in the last two rows is 57 bytes long, so the spaces bring it to exactly 4096 and
// 4097 bytes, the last accepted size and the first refused one. ZeroWidth fails the lower limit of
// 1 that sizes have, while Good shows that a position may be negative.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseWindowState,
    ::testing::Values(
        ParseRow{"Good", R"({"x":-20,"y":5,"width":1200,"height":700,"maximized":true})",
                 WindowState{{-20, 5, 1200, 700}, true}},
        ParseRow{"Empty", "", std::nullopt}, ParseRow{"Garbage", "\x01\xff{", std::nullopt},
        ParseRow{"NotAnObject", "[1,2,3,4]", std::nullopt},
        ParseRow{"MissingMaximized", R"({"x":0,"y":0,"width":1200,"height":700})", std::nullopt},
        ParseRow{"TextNumber", R"({"x":"0","y":0,"width":1200,"height":700,"maximized":false})", std::nullopt},
        ParseRow{"Fraction", R"({"x":0.5,"y":0,"width":1200,"height":700,"maximized":false})", std::nullopt},
        ParseRow{"ZeroWidth", R"({"x":0,"y":0,"width":0,"height":700,"maximized":false})", std::nullopt},
        ParseRow{"Huge", R"({"x":0,"y":0,"width":99999999999,"height":700,"maximized":false})", std::nullopt},
        ParseRow{"FarAway", R"({"x":-2000000,"y":0,"width":1200,"height":700,"maximized":false})", std::nullopt},
        ParseRow{"AtTheSizeBound",
                 R"({"x":1,"y":2,"width":1200,"height":700,"maximized":false})" + std::string(4096 - 57, ' '),
                 WindowState{{1, 2, 1200, 700}, false}},
        ParseRow{"BeyondTheSizeBound",
                 R"({"x":1,"y":2,"width":1200,"height":700,"maximized":false})" + std::string(4097 - 57, ' '),
                 std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WindowStateJson, ReadsBackWhatItWrites) {
  // A negative x is a valid position, as on a monitor left of the primary one.
  WindowState s{{-1280, 40, 1500, 900}, true};
  // The parsed optional is compared with a plain state, and an empty optional never equals one, so
  // a refused record fails here as well.
  EXPECT_EQ(parse_window_state(window_state_json(s)), s);
}

// A point in the window, the edge it should hit and the pointer name for that edge.
struct EdgeRow {
  const char* name;
  int x, y;
  Edge expected;
  const char* cursor;
};

class ResizeEdge : public ::testing::TestWithParam<EdgeRow> {};

// A 1024 x 650 window, edges 4 px deep, corners 12 px long.
TEST_P(ResizeEdge, FindsTheEdgeAndItsCursor) {
  const EdgeRow& row = GetParam();
  Edge e = resize_edge(row.x, row.y, 1024, 650, 4, 12);
  EXPECT_EQ(e, row.expected);
  // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
  EXPECT_STREQ(edge_cursor_name(e), row.cursor);
}

// Right starts at 1024 - 4 = 1020. JustInside lies within 12 px of both sides but outside the 4 px
// border, so it is no edge. RightUpTheCorner is in the right border, and y 639 is past 650 - 12 =
// 638, which makes it a corner although the bottom border starts at 646.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResizeEdge,
    ::testing::Values(EdgeRow{"Inside", 500, 300, Edge::None, ""}, EdgeRow{"JustInside", 4, 4, Edge::None, ""},
                      EdgeRow{"Top", 500, 0, Edge::North, "n-resize"},
                      EdgeRow{"TopDeepest", 500, 3, Edge::North, "n-resize"},
                      EdgeRow{"Bottom", 500, 649, Edge::South, "s-resize"},
                      EdgeRow{"Left", 0, 300, Edge::West, "w-resize"},
                      EdgeRow{"Right", 1020, 300, Edge::East, "e-resize"},
                      EdgeRow{"TopLeft", 0, 0, Edge::NorthWest, "nw-resize"},
                      EdgeRow{"TopAlongTheCorner", 11, 1, Edge::NorthWest, "nw-resize"},
                      EdgeRow{"TopPastTheCorner", 12, 1, Edge::North, "n-resize"},
                      EdgeRow{"TopRight", 1023, 2, Edge::NorthEast, "ne-resize"},
                      EdgeRow{"BottomLeft", 2, 640, Edge::SouthWest, "sw-resize"},
                      EdgeRow{"BottomRight", 1023, 649, Edge::SouthEast, "se-resize"},
                      EdgeRow{"RightUpTheCorner", 1022, 639, Edge::SouthEast, "se-resize"},
                      EdgeRow{"Outside", -1, 300, Edge::None, ""},
                      EdgeRow{"PastTheBottom", 500, 650, Edge::None, ""}),
    [](const auto& row) { return std::string(row.param.name); });

struct TitleRow {
  const char* name;
  std::string document;
  std::string expected;
};

class WindowTitle : public ::testing::TestWithParam<TitleRow> {};

TEST_P(WindowTitle, FollowsTheDocument) {
  const TitleRow& row = GetParam();
  std::string title = window_title(row.document, "velmora");
  EXPECT_EQ(title, row.expected);
  // Checked apart from the expected text, so a row whose own expectation were too long would still
  // fail.
  EXPECT_LE(title.size(), kWindowTitleMaxBytes);
}

// "Ж" is two bytes: 200 of them are 400 bytes, cut to 128 whole letters.
const std::string kLongRussian = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "Ж";
  return s;
}();
// Built from kLongRussian, which must stay defined above: objects like these are initialized in
// order of definition within a file.
const std::string kCutRussian = kLongRussian.substr(0, 256);
// One byte more pushes the cut into the middle of a letter.
const std::string kOddRussian = "a" + kLongRussian;

// In ControlsAreGaps only the escape byte becomes a space and "[31m" stays; the literal is split
// because "\x7fc" would read as one hex escape. In CutBeforeAHalfLetter byte 256 is the second
// half of a letter, so the cut steps back to 255: the "a" and 127 letters. In the last row two
// spaces fold to one, the cut at 256 leaves that space at the end, and it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, WindowTitle,
    ::testing::Values(TitleRow{"Page", "Главная — Velmora", "Главная — Velmora"},
                      TitleRow{"Empty", "", "velmora"}, TitleRow{"OnlySpaces", " \t\n ", "velmora"},
                      TitleRow{"SpacesFolded", "  Поиск \n\t— Velmora  ", "Поиск — Velmora"},
                      TitleRow{"ControlsAreGaps", "a\x1b[31mb\x7f" "c", "a [31mb c"},
                      TitleRow{"AtTheBound", std::string(256, 'x'), std::string(256, 'x')},
                      TitleRow{"PastTheBound", std::string(300, 'x'), std::string(256, 'x')},
                      TitleRow{"CutOnALetterBoundary", kLongRussian, kCutRussian},
                      TitleRow{"CutBeforeAHalfLetter", kOddRussian, "a" + kLongRussian.substr(0, 254)},
                      TitleRow{"NoSpaceLeftAtTheCut", std::string(255, 'x') + "  y", std::string(255, 'x')}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace shell
