#pragma once
// The native video player: what the page may ask of it, what it reports, and
// the rules both obey. libmpv runs in a confined process of its own (see
// player_host.h); this file knows nothing of processes or of the platform.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"

namespace shell {

// Bounds on what the page hands over.
inline constexpr std::size_t kMaxPlayerUrl = 8192;
inline constexpr std::size_t kMaxPlayerHeaders = 16;
inline constexpr std::size_t kMaxPlayerHeaderBytes = 1024;  // a name or a value
inline constexpr double kMaxPlayerSeconds = 7.0 * 24 * 3600;
inline constexpr double kMinPlayerSpeed = 0.25, kMaxPlayerSpeed = 4;

struct LoadRequest {
  std::string url;                                  // http: or https: only
  std::vector<std::pair<std::string, std::string>> headers;
  double start = 0;
  bool paused = false;
  double volume = 1;
  double speed = 1;
};

// The `load` command's arguments. Header names are tokens (RFC 9110), values
// visible text without CR, LF or NUL, so nothing can add a header line.
Result<LoadRequest> parse_load_request(const Json& args);
// A load number argument ("load"), a non-negative integer.
Result<std::uint64_t> parse_load_number(const Json& args, const char* command);
Result<double> parse_bounded_number(const Json& args, const char* key, double low, double high, const char* command);
// `variant`: an integer track id, or null for the automatic choice.
Result<std::optional<std::int64_t>> parse_variant(const Json& args);

// What the player reports, checked: the player process is not trusted, so
// everything it says is read into this before anything reaches the page.
struct PlayerVariant {
  std::int64_t id = 0;
  std::int64_t height = 0;
  std::int64_t bitrate = 0;
  std::string name;
};
struct PlayerEvent {
  enum class Kind { Duration, Position, Paused, Waiting, Seeking, Playing, Variants, Ended, Error } kind;
  std::uint64_t load = 0;
  double number = 0;      // duration, position
  double buffered = 0;    // position
  bool flag = false;      // paused, waiting, seeking
  std::vector<PlayerVariant> variants;
  std::optional<std::int64_t> current;  // variants
  std::string error;      // network, media, refused, crashed, internal
  std::string text;
};
inline constexpr std::size_t kMaxPlayerVariants = 64;
inline constexpr std::size_t kMaxPlayerText = 512;
Result<PlayerEvent> parse_player_event(const Json& message);
// The page's payload of "player://event".
Json player_event_payload(const PlayerEvent& event);
inline constexpr const char* kPlayerEvent = "player://event";

// Position reports while playing: at most one per kPositionInterval; a
// report that comes too early is held and sent when the interval is over
// (the latest one wins), and a forced one (after a seek or a pause) goes at
// once.
class PositionGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(250);
  // Whether to send `e` now. When not, it is kept and due() says when.
  bool offer(const PlayerEvent& e, Clock::time_point now, bool force);
  // The held report, once its time has come (clears it).
  std::optional<PlayerEvent> take_due(Clock::time_point now);
  std::optional<Clock::time_point> due() const;
  void reset() {
    held_.reset();
    last_.reset();
  }

 private:
  std::optional<PlayerEvent> held_;
  std::optional<Clock::time_point> last_;
};

}  // namespace shell
