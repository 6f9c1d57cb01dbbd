#pragma once
// The desktop's media controls: what the page's player shows (metadata, state,
// position, what it can do) goes to the platform's media panel, and what the
// panel asks for (play, pause, next, seek) comes back to the page as the event
// "media-controls://command". The panel itself is the backend's: MPRIS on the
// session bus here, the Now Playing centre on macOS.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app.h"

namespace shell {

enum class PlaybackStatus { Playing, Paused, Stopped };

// One report of the page's player. Times are in seconds.
struct MediaSession {
  std::string track;    // names the item; another value means another item
  std::string title;
  std::string artist;   // one line under the title
  std::string art_url;  // a file: or https: address, or ""
  double length = 0;    // 0: not known
  PlaybackStatus status = PlaybackStatus::Stopped;
  double position = 0;  // where the player was when it reported
  double rate = 1;
  bool stalled = false;  // waiting for data: the position does not move
  double volume = 1;     // 0 to 1
  bool can_play = false, can_pause = false, can_seek = false;
  bool can_go_next = false, can_go_previous = false;

  bool operator==(const MediaSession&) const = default;
};

// Bounds on what the page may hand over (texts end up in every panel).
inline constexpr std::size_t kMaxMediaText = 1024;  // bytes of a title, an artist line, a track name
inline constexpr std::size_t kMaxMediaUrl = 4096;
inline constexpr double kMaxMediaSeconds = 7.0 * 24 * 3600;
// Commands from the panel reaching the page in one second: any process of
// the user's session may call the player, and a held key repeats.
inline constexpr int kMaxMediaCommandsPerSecond = 20;

// The `session` argument of the update command: an object, or null for "no
// player". Texts must be UTF-8 within their bounds, numbers finite and in
// range; an art address of another scheme is dropped, not refused.
Result<std::optional<MediaSession>> parse_media_session(const Json& value);

// The position `elapsed` after the report: it moves at the rate while playing
// and not stalled, and stays within the length when one is known.
double position_after(const MediaSession& s, std::chrono::steady_clock::duration elapsed);

// Whether a new report of the same item lies off the course of the previous
// one by more than a second: the player jumped (a seek), and the panel is told.
bool jumped(const MediaSession& before, std::chrono::steady_clock::duration elapsed, const MediaSession& now);

// Raise brings the window to the front; it never reaches the page.
enum class MediaAction { Play, Pause, PlayPause, Stop, Next, Previous, Seek, Raise };
struct MediaCommand {
  MediaAction action;
  double position = 0;  // Seek: where to, seconds
};
// What the page receives: {"action": "...", "track": ..., "position": s (seek only)}.
Json media_command_payload(const MediaCommand& command, const std::string& track);
inline constexpr const char* kMediaCommandEvent = "media-controls://command";

// The platform's panel. show() publishes or updates the player, hide()
// removes it; both are cheap to call again with the same value.
class MediaPanel {
 public:
  virtual ~MediaPanel() = default;
  virtual void show(const MediaSession& session, bool jumped) = 0;
  virtual void hide() = 0;
};

// Hands a command from the panel to the page; the panel calls it on the main
// thread and only with what the shown session allows.
using MediaCommandSink = std::function<void(const MediaCommand&)>;
using MediaPanelFactory = std::function<std::unique_ptr<MediaPanel>(MediaCommandSink)>;

// plugin:media-controls|update {session}. The panel is made on the first
// update, so nothing reaches the platform before the page shows a player.
// Every command from the panel, Raise too, counts against one bound per
// second; Raise calls `raise_window`. An update from a document that is
// already gone changes nothing.
Plugin media_controls_plugin(MediaPanelFactory make_panel, std::function<void()> raise_window = nullptr);

}  // namespace shell
