#pragma once
// The host's side of the native player: starts the player process in its
// sandbox when the page needs it, talks to it over the channel, keeps the
// load numbers, coalesces its reports and hands its frames to the
// platform's view. Runs on the GLib main loop; nothing here polls.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "player.h"
#include "player_channel.h"

namespace shell {

// One complete frame in shared memory: bgr0 rows (CAIRO_FORMAT_RGB24). The
// pixels stay valid until the next show() of the view.
struct VideoFrame {
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
};

// The platform's part: where the picture goes.
class PlayerView {
 public:
  virtual ~PlayerView() = default;
  // On while a load is current: the picture lies beneath a transparent page.
  virtual void set_active(bool active) = 0;
  // The latest frame, or null for none.
  virtual void show(const VideoFrame* frame) = 0;
  virtual bool picture_in_picture_supported() const { return false; }
  virtual void set_picture_in_picture(bool enabled) { (void)enabled; }
  // Calls on_size with the size now (the host asks once it listens).
  virtual void tell_size() {}
  // What the view tells the host: the size to render at (pixels; 0 x 0 when
  // nothing of the picture is seen) and the user closing the small window.
  std::function<void(int width, int height)> on_size;
  std::function<void()> on_picture_in_picture_closed;
};

// What the sandbox of the player process is made of (see sandbox_argv).
struct SandboxPlan {
  std::string bwrap;        // the bubblewrap executable
  std::string program;      // this program, started in the hidden player mode
  std::string runtime_dir;  // $XDG_RUNTIME_DIR, or ""
  std::string pulse_socket; // the sound server's socket (PulseAudio or PipeWire's), or ""
  bool alsa = false;        // /dev/snd is there
  bool gpu = false;         // a usable /dev/dri render node
  std::vector<std::string> test_binds;  // read-only at the same path (tests' canaries)
  std::string log;          // VELMORA_PLAYER_LOG: mpv's own messages on standard error
};
// The command line that starts the player process confined: a new mount
// namespace holding the system's read-only /usr and the few files of /etc a
// network client needs, a private /tmp, the sound server's socket and sound
// devices, and nothing of the user's (no home, no data folder, no session
// bus, no other runtime sockets); all other namespaces new but the network;
// no capabilities; an empty environment but for what the player needs.
std::vector<std::string> sandbox_argv(const SandboxPlan& plan, int channel_fd);
// The plan for this machine: finds bubblewrap, the sound server and the GPU.
// Empty `bwrap` when bubblewrap is not installed.
SandboxPlan sandbox_plan(const std::string& program);

struct PlayerOptions {
  std::string program;          // the executable to start with kPlayerProcessFlag
  std::string client_name;      // what the sound server calls the player
  std::string disabled_reason;  // not empty: the player is off, `available` says why
  std::string log_prefix;
  bool test_probes = false;     // the player answers probe_open (tests only)
  std::vector<std::string> test_binds;  // see SandboxPlan
  // A process without a load ends after this.
  std::chrono::milliseconds idle{30000};
  std::chrono::milliseconds start_bound{15000};
};

class PlayerHost {
 public:
  using Emit = std::function<void(const Json& payload)>;
  PlayerHost(PlayerOptions options, PlayerView* view, Emit emit);
  PlayerHost(const PlayerHost&) = delete;
  PlayerHost& operator=(const PlayerHost&) = delete;
  ~PlayerHost();

  // Answers {available, reason, pictureInPicture} once known (may start the
  // process to find out).
  void available(std::function<void(const Json&)> done);
  // Ends any former load; returns the new load's number.
  std::uint64_t load(const LoadRequest& request);
  // play, pause, seek, variant: for the current load only.
  void play(std::uint64_t load);
  void pause(std::uint64_t load);
  void seek(std::uint64_t load, double position);
  void select_variant(std::uint64_t load, std::optional<std::int64_t> variant);
  void set_volume(double volume);
  void set_speed(double speed);
  void stop();
  void set_picture_in_picture(bool enabled);

  std::uint64_t current_load() const { return current_; }
  // The outer process id of the sandbox (bubblewrap), 0 when none runs.
  int sandbox_pid() const;
  bool running() const { return static_cast<bool>(sock_); }
  // Tests: asks the player process to open `path`; `done` gets its errno (0: opened).
  void probe_open(const std::string& path, std::function<void(int)> done);
  // Tests: asks the player process to break the channel's rules one way.
  void probe_lie(const std::string& lie) { send({{"op", "probe_lie"}, {"lie", lie}}); }

 private:
  struct Mapping;
  void start();
  void end_process(bool expected);
  void send(const Json& message);
  void flush_queue();
  void on_readable();
  bool handle(ChannelMessage& m);
  void on_gone(const std::string& why);
  void answer_available(bool yes, const std::string& reason);
  void emit_event(const PlayerEvent& e);
  void arm_position_timer();
  void arm_idle();
  void release_held();
  void send_size();
  static int on_io(int fd, unsigned condition, void* self);
  static int on_out(int fd, unsigned condition, void* self);

  PlayerOptions options_;
  PlayerView* view_;
  Emit emit_;
  UniqueFd sock_;
  void* process_ = nullptr;  // GSubprocess
  unsigned io_source_ = 0, out_source_ = 0, position_source_ = 0, idle_source_ = 0, start_source_ = 0;
  bool ready_ = false;
  bool stopping_ = false;
  std::optional<bool> known_available_;
  std::string unavailable_reason_;
  std::vector<std::function<void(const Json&)>> waiting_available_;
  std::deque<Json> queue_;
  std::uint64_t next_load_ = 0, current_ = 0;
  PositionGate gate_;
  bool force_position_ = false;
  int width_ = 0, height_ = 0;
  std::unique_ptr<Mapping> frames_, old_frames_;
  std::optional<int> held_slot_;
  int held_generation_ = -1;
  std::chrono::steady_clock::time_point window_start_;
  int in_window_ = 0;
  std::vector<std::pair<std::string, std::function<void(int)>>> probes_;
  bool pip_ = false;
};

}  // namespace shell
