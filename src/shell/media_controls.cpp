/*
 * Checks the player state a page reports, passes it to a platform panel and turns the panel's
 * commands into page events. An update is parsed, dropped if its document is gone, compared with
 * the previous report to detect a seek, and then shown. The last session, the time of its report
 * and the command count live in one state shared by the update command, the document-gone hook and
 * the panel's sink. Commands from the panel pass only while a session is shown.
 */
#include "media_controls.h"

#include <algorithm>
#include <cmath>

#include "fs.h"

namespace shell {

namespace {

Error invalid(const std::string& what) {
  return {ErrorKind::InvalidArguments, "invalid args `session` for command `update`: " + what};
}

// A text member: absent is "", anything else must be UTF-8 within the bound.
std::optional<Error> text(const Json& object, const char* key, std::size_t bound, std::string& out) {
  // When the member is absent or null, out is left alone and the caller's default stands, such as
  // "stopped" for status.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return invalid(std::string("`") + key + "` must be a string");
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > bound) return invalid(std::string("`") + key + "` is longer than " + std::to_string(bound) + " bytes");
  // A NUL byte is valid UTF-8, so it needs its own test.
  if (!is_utf8(s) || s.find('\0') != std::string::npos) return invalid(std::string("`") + key + "` is not UTF-8 text");
  out = s;
  return std::nullopt;
}

std::optional<Error> number(const Json& object, const char* key, double low, double high, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return invalid(std::string("`") + key + "` must be a number");
  double v = it->get<double>();
  // NaN compares false with both bounds, so the range test alone would let it through.
  if (!std::isfinite(v) || v < low || v > high) return invalid(std::string("`") + key + "` is out of range");
  out = v;
  return std::nullopt;
}

std::optional<Error> flag(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return invalid(std::string("`") + key + "` must be true or false");
  out = it->get<bool>();
  return std::nullopt;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* action_name(MediaAction a) {
  switch (a) {
    case MediaAction::Play: return "play";
    case MediaAction::Pause: return "pause";
    case MediaAction::PlayPause: return "playPause";
    case MediaAction::Stop: return "stop";
    case MediaAction::Next: return "next";
    case MediaAction::Previous: return "previous";
    case MediaAction::Seek: return "seek";
    case MediaAction::Raise: return "raise";
  }
  return "";
}

}  // namespace

// Null gives a successful result that holds no session, which callers must tell apart from an
// error.
Result<std::optional<MediaSession>> parse_media_session(const Json& v) {
  if (v.is_null()) return std::optional<MediaSession>();
  if (!v.is_object()) return invalid("an object or null");
  MediaSession s;
  std::string status = "stopped";
  std::string art;
  // The list runs all its checks in order before the loop looks at the results, and the first
  // error is returned. Values go into a local session, so a refused report leaves nothing half
  // applied.
  for (auto e : {text(v, "track", kMaxMediaText, s.track), text(v, "title", kMaxMediaText, s.title),
                 text(v, "artist", kMaxMediaText, s.artist), text(v, "artUrl", kMaxMediaUrl, art),
                 text(v, "status", 16, status), number(v, "length", 0, kMaxMediaSeconds, s.length),
                 number(v, "position", 0, kMaxMediaSeconds, s.position), number(v, "rate", 0.0625, 16, s.rate),
                 number(v, "volume", 0, 1, s.volume), flag(v, "stalled", s.stalled), flag(v, "canPlay", s.can_play),
                 flag(v, "canPause", s.can_pause), flag(v, "canSeek", s.can_seek),
                 flag(v, "canGoNext", s.can_go_next), flag(v, "canGoPrevious", s.can_go_previous)})
    if (e) return *e;
  if (status == "playing") s.status = PlaybackStatus::Playing;
  else if (status == "paused") s.status = PlaybackStatus::Paused;
  else if (status == "stopped") s.status = PlaybackStatus::Stopped;
  else return invalid("`status` is playing, paused or stopped");
  // Panels fetch what they are given: only a local file or a TLS address.
  if (starts_with_ci(art, "file:///") || starts_with_ci(art, "https://")) s.art_url = art;
  // A length of 0 is unknown and sets no bound. With length 200, a position of 205 becomes 200.
  if (s.length > 0) s.position = std::min(s.position, s.length);
  return std::optional<MediaSession>(std::move(s));
}

// From position 10 at rate 2, three seconds of playing give 16, or 15 when the length is 15.
// Paused or stalled, the position stays at 10.
double position_after(const MediaSession& s, std::chrono::steady_clock::duration elapsed) {
  double p = s.position;
  if (s.status == PlaybackStatus::Playing && !s.stalled && elapsed.count() > 0) p += seconds(elapsed) * s.rate;
  if (s.length > 0) p = std::min(p, s.length);
  return p;
}

// If the last report was 10 at rate 1 and five seconds have passed, 15 is expected: 15.8 is
// ordinary drift, 17 is a jump. A change of track is not a jump.
bool jumped(const MediaSession& before, std::chrono::steady_clock::duration elapsed, const MediaSession& now) {
  if (before.track != now.track) return false;
  return std::abs(now.position - position_after(before, elapsed)) > 1.0;
}

Json media_command_payload(const MediaCommand& c, const std::string& track) {
  Json out = {{"action", action_name(c.action)}, {"track", track}};
  if (c.action == MediaAction::Seek) out["position"] = c.position;
  return out;
}

Plugin media_controls_plugin(MediaPanelFactory make_panel, std::function<void()> raise_window) {
  struct State {
    MediaPanelFactory make;
    std::function<void()> raise;
    std::unique_ptr<MediaPanel> panel;
    std::optional<MediaSession> shown;
    std::chrono::steady_clock::time_point reported;
    Runtime* runtime = nullptr;
    std::chrono::steady_clock::time_point window_start;
    int in_window = 0;
  };
  // The plugin and its update command own the state, while the document-gone hook and the panel's
  // sink hold weak pointers. The panel belongs to the state, so a strong pointer in its sink would
  // form a cycle.
  auto state = std::make_shared<State>();
  state->make = std::move(make_panel);
  state->raise = std::move(raise_window);
  return {"media-controls", [state](Router& router, Runtime& runtime) {
            state->runtime = &runtime;
            // A reloaded or crashed page no longer plays what the panel shows.
            runtime.on_document_gone([weak = std::weak_ptr<State>(state)] {
              auto s = weak.lock();
              if (!s || !s->shown) return;
              // The panel object is kept for the next session. Clearing shown also stops commands
              // that are still on their way.
              if (s->panel) s->panel->hide();
              s->shown.reset();
            });
            router.add_service_command_sync("media-controls", "update", [state](const Args& a) -> Result<Json> {
              const Json* raw = a.find("session");
              if (!raw) return a.invalid("session", "an object or null");
              auto parsed = parse_media_session(*raw);
              if (!parsed) return parsed.error();
              // Late from the page before this one: it must not show (or
              // hide) anything for the page that is there now.
              if (!a.from_current_document()) return Json(nullptr);
              auto now = std::chrono::steady_clock::now();
              if (!*parsed) {
                // Only a shown session is hidden, so repeated nulls reach the panel once.
                if (state->panel && state->shown) state->panel->hide();
                state->shown.reset();
                return Json(nullptr);
              }
              // Without a factory the session is still tracked, just not displayed.
              if (!state->panel && state->make) {
                std::weak_ptr<State> weak = state;
                state->panel = state->make([weak](const MediaCommand& c) {
                  auto s = weak.lock();
                  // A command that crossed a hide on its way is nobody's.
                  if (!s || !s->shown || !s->runtime) return;
                  auto at = std::chrono::steady_clock::now();
                  // The window is fixed, not sliding: a new one opens with the first command that
                  // comes at least a second after the old one began. The 21st command inside a
                  // window is dropped.
                  if (at - s->window_start >= std::chrono::seconds(1)) {
                    s->window_start = at;
                    s->in_window = 0;
                  }
                  if (++s->in_window > kMaxMediaCommandsPerSecond) return;
                  if (c.action == MediaAction::Raise) {
                    if (s->raise) s->raise();
                    return;
                  }
                  s->runtime->emit(kMediaCommandEvent, media_command_payload(c, s->shown->track));
                });
              }
              // Must come before shown and reported are overwritten, since both still describe the
              // previous report here.
              bool jump = state->shown && jumped(*state->shown, now - state->reported, **parsed);
              state->shown = std::move(**parsed);
              state->reported = now;
              if (state->panel) state->panel->show(*state->shown, jump);
              return Json(nullptr);
            });
          }};
}

}  // namespace shell
