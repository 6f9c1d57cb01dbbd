/*
 * Runs the video player in a Bubblewrap sandbox and stands between it and the page. start() spawns
 * the process with one end of a channel; commands leave through send(), and on_readable() passes
 * what arrives to handle(), which updates frames, availability and page events. current_ ties both
 * directions together: it is the number of the load being played, 0 for none, and play commands or
 * reports with another number are dropped. A lost or misbehaving process goes through on_gone(), a
 * deliberate end straight to end_process(). Callbacks run on the main loop without locks, so calls
 * belong on that thread too.
 */
#include "player_host.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app.h"
#include "player_process.h"

namespace shell {

namespace {

// The descriptor's number inside the child, just past the standard streams. The launcher and the
// command line both use it, so they have to agree.
constexpr int kChannelFd = 3;
// Messages read in one turn of the main loop, and in one second: a player
// process that floods the channel is ended, never followed.
constexpr int kMessagesPerTurn = 64;
constexpr int kMessagesPerSecond = 4000;
// Messages that may wait for a full socket. A process that lets more pile up counts as hung and is
// ended.
constexpr std::size_t kQueueBound = 256;
// With kMaxSlots this bounds what one message can make the host map: a stride of at most 32832
// bytes times 8192 rows times 4 slots is 1075838976 bytes, about 1 GiB.
constexpr int kMaxSide = 8192;
constexpr int kMaxSlots = 4;

// False also when the path cannot be examined, for want of permission for example.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Owns one mapping of shared frame memory. base stays null until mmap succeeds, so a Mapping
// dropped after a failed check unmaps nothing.
struct PlayerHost::Mapping {
  ~Mapping() {
    if (base) munmap(base, bytes);
  }
  unsigned char* base = nullptr;
  std::size_t bytes = 0;
  int width = 0, height = 0, slots = 0, generation = 0;
  std::size_t stride = 0;
};

// Bubblewrap rather than seccomp and Landlock alone: WebKitGTK already
// depends on it, it works for an unprivileged user where user namespaces are
// on (Debian 12's default) and for root, and a mount namespace that holds
// only what the player needs is an allow-list; Landlock rules for every
// library, codec and config file mpv and ffmpeg may open would be a longer,
// more fragile one. The player adds Landlock's scope for abstract sockets
// itself (see player_process.cpp), which no mount namespace can hide.
std::vector<std::string> sandbox_argv(const SandboxPlan& p, int channel_fd) {
  std::vector<std::string> a = {p.bwrap,
                                "--unshare-all", "--share-net", "--die-with-parent", "--new-session",
                                "--cap-drop", "ALL",
                                "--ro-bind", "/usr", "/usr",
                                "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
                                "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"};
  // What name lookups, TLS and the dynamic linker read (Debian's
  // alternatives pick some of mpv's libraries); nothing of the user's.
  for (const char* f : {"/etc/ld.so.cache", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/gai.conf",
                        "/etc/host.conf", "/etc/localtime", "/etc/ssl", "/etc/ca-certificates", "/etc/gnutls",
                        "/etc/alsa", "/etc/asound.conf", "/etc/pulse", "/etc/alternatives"})
    a.insert(a.end(), {"--ro-bind-try", f, f});
  // Debian links /etc/resolv.conf into /run at times.
  a.insert(a.end(), {"--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve"});
  // The device binds follow --dev because Bubblewrap works through its arguments in order, and a
  // fresh /dev mounted later would hide them. --dev-bind, unlike --ro-bind, lets the devices be
  // used.
  if (p.alsa) a.insert(a.end(), {"--dev-bind", "/dev/snd", "/dev/snd"});
  if (p.gpu) a.insert(a.end(), {"--dev-bind", "/dev/dri", "/dev/dri"});
  std::string runtime = "/run/player";
  a.insert(a.end(), {"--dir", runtime});
  // The socket gets a fixed name inside, wherever it lies outside; PULSE_SERVER below points to
  // that name.
  if (!p.pulse_socket.empty()) a.insert(a.end(), {"--bind", p.pulse_socket, runtime + "/pulse-native"});
  for (const std::string& b : p.test_binds) a.insert(a.end(), {"--ro-bind", b, b});
  // The program itself, where it is, when /usr does not hold it already.
  if (p.program.rfind("/usr/", 0) != 0) a.insert(a.end(), {"--ro-bind", p.program, p.program});
  // --clearenv has to come before each --setenv, or it would wipe what they set. The host's own
  // environment does not reach the player.
  a.insert(a.end(), {"--clearenv", "--setenv", "PATH", "/usr/bin", "--setenv", "HOME", "/tmp",
                     "--setenv", "XDG_RUNTIME_DIR", runtime, "--setenv", "LC_ALL", "C.UTF-8", "--chdir", "/tmp"});
  if (!p.log.empty()) a.insert(a.end(), {"--setenv", "VELMORA_PLAYER_LOG", p.log});
  if (!p.pulse_socket.empty()) a.insert(a.end(), {"--setenv", "PULSE_SERVER", "unix:" + runtime + "/pulse-native"});
  a.insert(a.end(), {"--", p.program, kPlayerProcessFlag, std::to_string(channel_fd)});
  return a;
}

// Finds out what this machine offers. An empty bwrap means no sandbox program was found, and
// start() then refuses to run; test_binds are left for the caller to fill.
SandboxPlan sandbox_plan(const std::string& program) {
  SandboxPlan p;
  for (const char* b : {"/usr/bin/bwrap", "/bin/bwrap"})
    if (access(b, X_OK) == 0) {
      p.bwrap = b;
      break;
    }
  p.program = program;
  p.runtime_dir = env("XDG_RUNTIME_DIR");
  std::string server = env("PULSE_SERVER");
  // "unix:/a/b" gives "/a/b" if that exists. Any other form, such as a network server, falls back
  // to the usual socket in the runtime directory; if that is missing too, no sound socket is
  // bound.
  if (server.rfind("unix:", 0) == 0 && exists(server.substr(5))) p.pulse_socket = server.substr(5);
  else if (!p.runtime_dir.empty() && exists(p.runtime_dir + "/pulse/native")) p.pulse_socket = p.runtime_dir + "/pulse/native";
  p.alsa = exists("/dev/snd");
  p.log = env("VELMORA_PLAYER_LOG");
  // A render node the user may open: decoding then goes to the GPU and the
  // frames are copied back for the software renderer.
  for (int i = 128; i < 136 && !p.gpu; ++i)
    p.gpu = access(("/dev/dri/renderD" + std::to_string(i)).c_str(), R_OK | W_OK) == 0;
  return p;
}

PlayerHost::PlayerHost(PlayerOptions options, PlayerView* view, Emit emit)
    : options_(std::move(options)), view_(view), emit_(std::move(emit)) {
  if (view_) {
    view_->on_size = [this](int w, int h) {
      // An unchanged size is not sent again.
      if (w == width_ && h == height_) return;
      width_ = w;
      height_ = h;
      send_size();
    };
    view_->on_picture_in_picture_closed = [this] {
      // stop() and set_picture_in_picture() change pip_ before they call the view, so a close the
      // host asked for itself is not reported a second time from here.
      if (!pip_) return;
      pip_ = false;
      if (emit_) emit_({{"load", 0}, {"kind", "picture-in-picture"}, {"enabled", false}});
    };
    // Comes after on_size is set, so that a size told now is kept. No process runs yet; start()
    // sends the size on.
    view_->tell_size();
  }
}

// The view is used here, so it has to outlive the host. Its callbacks capture this and are cleared
// first; end_process() then removes the channel's sources, and the position timer, which it leaves
// alone, goes last.
PlayerHost::~PlayerHost() {
  if (view_) {
    view_->show(nullptr);
    view_->on_size = nullptr;
    view_->on_picture_in_picture_closed = nullptr;
  }
  end_process(true);
  for (unsigned* s : {&position_source_, &idle_source_})
    if (*s) g_source_remove(*s);
}

// The id is that of bwrap, the program spawned, not of the player inside it. It is 0 without a
// process or once the process has ended.
int PlayerHost::sandbox_pid() const {
  if (!process_) return 0;
  const char* id = g_subprocess_get_identifier(static_cast<GSubprocess*>(process_));
  return id ? std::atoi(id) : 0;
}

// Does nothing while a channel is open, so callers need not check. A missing bubblewrap is
// remembered as the final answer; a failed channel or spawn is not, so the next question tries
// again.
void PlayerHost::start() {
  if (sock_) return;
  SandboxPlan plan = sandbox_plan(options_.program);
  plan.test_binds = options_.test_binds;
  if (plan.bwrap.empty()) {
    known_available_ = false;
    unavailable_reason_ = "the player's sandbox (bubblewrap) is not installed";
    answer_available(false, unavailable_reason_);
    return;
  }
  UniqueFd ours, theirs;
  if (!channel_pair(ours, theirs)) {
    answer_available(false, "the player's channel could not be made");
    return;
  }
  // The child's end is blocking: the player process waits on it.
  int flags = fcntl(theirs.get(), F_GETFL);
  // The flag belongs to this end alone; the host's end stays non-blocking.
  fcntl(theirs.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::vector<std::string> argv = sandbox_argv(plan, kChannelFd);
  std::vector<char*> raw;
  // raw points into the strings of argv, which must stay unchanged until the spawn is done.
  for (std::string& s : argv) raw.push_back(s.data());
  raw.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  g_subprocess_launcher_take_fd(launcher, theirs.release(), kChannelFd);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, raw.data(), &error);
  // Also closes the host's copy of the child's end. While a copy stayed open here, the channel
  // would not report the child's exit.
  g_object_unref(launcher);
  if (!process) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    log_line(options_.log_prefix, "the player process could not start: " + why);
    answer_available(false, "the player process could not start");
    return;
  }
  process_ = process;
  // Reaped when it ends; what the end means is learnt from the channel.
  g_subprocess_wait_async(process, nullptr, [](GObject* source, GAsyncResult* r, gpointer) {
    g_subprocess_wait_finish(G_SUBPROCESS(source), r, nullptr);
    g_object_unref(source);
  }, nullptr);
  g_object_ref(process);  // ours, besides the wait's
  sock_ = std::move(ours);
  ready_ = false;
  stopping_ = false;
  window_start_ = std::chrono::steady_clock::now();
  in_window_ = 0;
  io_source_ = g_unix_fd_add(sock_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             reinterpret_cast<GUnixFDSourceFunc>(&PlayerHost::on_io), this);
  start_source_ = g_timeout_add(static_cast<guint>(options_.start_bound.count()), [](gpointer self_ptr) -> gboolean {
    auto* self = static_cast<PlayerHost*>(self_ptr);
    // Cleared first, because on_gone() leads to end_process(), which would otherwise remove a
    // source that is already removing itself.
    self->start_source_ = 0;
    if (!self->ready_) self->on_gone("the player process did not answer in time");
    return G_SOURCE_REMOVE;
  }, this);
  // The first message on a new channel, so a load sent right after start() always finds the player
  // set up. The player need not be ready for that: the messages wait in the socket.
  send({{"op", "init"}, {"name", options_.client_name}, {"hwdec", plan.gpu ? "auto-copy-safe" : "no"},
        {"testProbes", options_.test_probes}});
  // A new process knows no size, and on_size stays silent while the size is unchanged.
  send_size();
}

// Common teardown, for a wanted end as well as a lost process. The order matters: watches go
// before the socket they watch is closed, and the view lets go of its picture before the mappings
// behind it are freed.
void PlayerHost::end_process(bool expected) {
  stopping_ = stopping_ || expected;
  for (unsigned* s : {&io_source_, &out_source_, &start_source_})
    if (*s) {
      g_source_remove(*s);
      *s = 0;
    }
  if (idle_source_) {
    g_source_remove(idle_source_);
    idle_source_ = 0;
  }
  queue_.clear();
  if (sock_) {
    // Sent directly and not through send(), whose failure path would call on_gone() and come back
    // in here.
    channel_send(sock_.get(), {{"op", "quit"}});
    sock_.reset();
  }
  if (process_) {
    // The player ends itself on quit or when the channel closes; one that
    // hangs in a decoder is ended for it.
    auto* p = static_cast<GSubprocess*>(process_);
    // The timer takes over the reference start() added and touches nothing of the host, so it may
    // fire after the host is destroyed.
    g_timeout_add(2000, [](gpointer p_ptr) -> gboolean {
      auto* proc = static_cast<GSubprocess*>(p_ptr);
      if (!g_subprocess_get_if_exited(proc) && !g_subprocess_get_if_signaled(proc)) g_subprocess_force_exit(proc);
      g_object_unref(proc);
      return G_SOURCE_REMOVE;
    }, p);
    process_ = nullptr;
  }
  ready_ = false;
  // The socket is gone by now, so this only forgets the slot and sends nothing.
  release_held();
  if (view_) view_->show(nullptr);
  frames_.reset();
  old_frames_.reset();
  for (auto& [path, done] : probes_) done(-1);
  probes_.clear();
}

// Dropped without a word when no process runs. A failure ends the process from within this call,
// so the channel and the frames may be gone when it returns.
void PlayerHost::send(const Json& m) {
  if (!sock_) return;
  // Once one message waits, later ones must queue behind it even if the socket has room again, or
  // a pause could overtake its load. With 256 waiting, the next one ends the process.
  if (!queue_.empty()) {
    if (queue_.size() >= kQueueBound) return on_gone("the player process stopped reading");
    queue_.push_back(m);
    return;
  }
  switch (channel_send(sock_.get(), m)) {
    case SendStatus::Sent: return;
    case SendStatus::Full:
      queue_.push_back(m);
      if (!out_source_)
        out_source_ = g_unix_fd_add(sock_.get(), G_IO_OUT, reinterpret_cast<GUnixFDSourceFunc>(&PlayerHost::on_out), this);
      return;
    case SendStatus::Broken: return on_gone("the player's channel broke");
  }
}

// The queue is empty either because it was all sent or because on_gone() cleared it; in both cases
// this watch is over.
int PlayerHost::on_out(int, unsigned, void* self_ptr) {
  auto* self = static_cast<PlayerHost*>(self_ptr);
  self->flush_queue();
  if (!self->queue_.empty()) return G_SOURCE_CONTINUE;
  self->out_source_ = 0;
  return G_SOURCE_REMOVE;
}

void PlayerHost::flush_queue() {
  while (sock_ && !queue_.empty()) {
    SendStatus st = channel_send(sock_.get(), queue_.front());
    // The message stays at the front and is tried again when the socket next has room.
    if (st == SendStatus::Full) return;
    if (st == SendStatus::Broken) return on_gone("the player's channel broke");
    queue_.pop_front();
  }
}

// The condition is not needed: reading finds a hangup or an error by itself, after any messages
// that came before it.
int PlayerHost::on_io(int, unsigned condition, void* self_ptr) {
  auto* self = static_cast<PlayerHost*>(self_ptr);
  (void)condition;
  self->on_readable();
  // on_gone removed the source already when the process went.
  return self->io_source_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// After 64 messages the rest stay in the socket and the watch fires again, so other work of the
// main loop gets its turn. sock_ is tested each round because a reply sent by handle() can end the
// process.
void PlayerHost::on_readable() {
  for (int i = 0; i < kMessagesPerTurn && sock_; ++i) {
    ChannelMessage m;
    std::string why;
    ReadStatus st = channel_read(sock_.get(), m, why);
    if (st == ReadStatus::Empty) return;
    if (st == ReadStatus::Closed) return on_gone("");
    if (st == ReadStatus::Broken) return on_gone("the player process sent " + why);
    auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      in_window_ = 0;
    }
    // The window opens with the first message after the old one has run out; 4000 pass and the
    // 4001st ends the process.
    if (++in_window_ > kMessagesPerSecond) return on_gone("the player process flooded its channel");
    if (!handle(m)) return;
  }
}

// The one way out for a process that failed, broke the rules or closed its channel. An empty why
// means there is nothing to log here. A second call finds neither socket nor process and returns.
void PlayerHost::on_gone(const std::string& why) {
  if (!sock_ && !process_) return;
  // Both are read before end_process(), which clears ready_.
  bool expected = stopping_;
  bool was_ready = ready_;
  if (!why.empty()) log_line(options_.log_prefix, why);
  end_process(false);
  // Only when availability was never settled. Once a player has been ready, a later failed start
  // costs the current load but not the answer that video works.
  if (!was_ready && !known_available_) {
    known_available_ = false;
    // The player says when libmpv failed; silence means the sandbox or the
    // program did (no user namespaces, say: bubblewrap says why on stderr).
    unavailable_reason_ = mpv_failed_ ? "libmpv could not start" : "the player process could not start in its sandbox";
    answer_available(false, unavailable_reason_);
  }
  if (expected || current_ == 0) return;
  std::uint64_t load = current_;
  // Cleared before the page is told, so a new load started from that event is not wiped out
  // afterwards.
  current_ = 0;
  gate_.reset();
  if (view_) view_->set_active(false);
  if (!was_ready) {
    emit_({{"load", load}, {"kind", "error"}, {"error", "internal"}, {"text", "the player could not start"}});
    return;
  }
  log_line(options_.log_prefix, "the player process ended while a video played");
  emit_({{"load", load}, {"kind", "error"}, {"error", "crashed"}, {"text", "the player process ended"}});
}

// Gives the slot on screen back to the player for drawing. Without a process the slot is only
// forgotten.
void PlayerHost::release_held() {
  if (held_slot_ && sock_) send({{"op", "release"}, {"slot", *held_slot_}, {"generation", held_generation_}});
  held_slot_.reset();
}

// Returns false when the message ended the process and reading must stop; messages that are merely
// out of date are skipped with true. A process must say ready or failed before it may say anything
// else.
bool PlayerHost::handle(ChannelMessage& m) {
  const Json& b = m.body;
  auto ev = b.find("ev");
  if (ev == b.end() || !ev->is_string()) {
    on_gone("the player process sent a message without a name");
    return false;
  }
  const std::string& name = ev->get_ref<const std::string&>();
  // Nothing for a missing key, a value that is no integer and one out of range alike, so callers
  // need a single test.
  auto integer = [&](const char* key, long low, long high) -> std::optional<long> {
    auto it = b.find(key);
    if (it == b.end() || !it->is_number_integer()) return std::nullopt;
    long v = it->get<long>();
    if (v < low || v > high) return std::nullopt;
    return v;
  };
  if (m.fd && name != "frames") {
    on_gone("the player process sent a descriptor with a " + name + " message");
    return false;
  }
  if (name == "ready") {
    ready_ = true;
    if (start_source_) {
      g_source_remove(start_source_);
      start_source_ = 0;
    }
    known_available_ = true;
    answer_available(true, "");
    // A process started only to answer available() must not stay for good.
    if (current_ == 0) arm_idle();
    return true;
  }
  if (name == "failed") {
    auto text = b.find("text");
    std::string why = text != b.end() && text->is_string() ? text->get<std::string>().substr(0, 200) : "";
    log_line(options_.log_prefix, "the player process: " + why);
    // Set before on_gone(), which chooses the reason it gives by this flag.
    mpv_failed_ = true;
    on_gone("");
    return false;
  }
  if (!ready_) {
    on_gone("the player process spoke before it was ready");
    return false;
  }
  if (name == "frames") {
    auto w = integer("width", 1, kMaxSide), h = integer("height", 1, kMaxSide);
    auto stride = integer("stride", 4, 4L * kMaxSide + 64), slots = integer("slots", 1, kMaxSlots);
    auto generation = integer("generation", 0, 1L << 30);
    // A pixel takes 4 bytes, so a width of 1920 needs a stride of at least 7680. The upper limit
    // leaves 64 bytes of padding beyond the widest row.
    if (!m.fd || !w || !h || !stride || !slots || !generation || *stride < *w * 4 || *stride % 4 != 0) {
      on_gone("the player process described frames out of bounds");
      return false;
    }
    auto map = std::make_unique<Mapping>();
    map->width = static_cast<int>(*w);
    map->height = static_cast<int>(*h);
    map->stride = static_cast<std::size_t>(*stride);
    map->slots = static_cast<int>(*slots);
    map->generation = static_cast<int>(*generation);
    // For 1920 by 1080 with a stride of 7680 and 3 slots: 7680 * 1080 * 3 = 24883200 bytes. The
    // bounds above keep this from overflowing.
    map->bytes = map->stride * static_cast<std::size_t>(map->height) * static_cast<std::size_t>(map->slots);
    struct stat st {};
    // Sealed against shrinking, or the process could cut the memory away
    // under the host's painting.
    int seals = fcntl(m.fd.get(), F_GET_SEALS);
    // The seals were read before the size: with the shrink seal in place, the size checked here
    // can only stay or grow. A larger file is accepted; a file without seal support gives -1 and
    // is not.
    if (fstat(m.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < map->bytes ||
        seals < 0 || !(seals & F_SEAL_SHRINK)) {
      on_gone("the player process sent frames that are not sealed shared memory of their size");
      return false;
    }
    // The mapping stays valid after the descriptor closes along with the message.
    void* base = mmap(nullptr, map->bytes, PROT_READ, MAP_SHARED, m.fd.get(), 0);
    if (base == MAP_FAILED) {
      on_gone("the frames could not be mapped");
      return false;
    }
    map->base = static_cast<unsigned char*>(base);
    // The frame on screen stays valid until one of the new memory shows.
    if (held_slot_) old_frames_ = std::move(frames_);
    // With no slot held, a second change of memory before any frame drops only the unshown
    // mapping; old_frames_, still on screen, is left alone.
    held_slot_.reset();
    frames_ = std::move(map);
    return true;
  }
  if (name == "frame") {
    auto slot = integer("slot", 0, kMaxSlots - 1), generation = integer("generation", 0, 1L << 30);
    auto load = b.find("load");
    if (!slot || !generation || load == b.end() || !load->is_number_unsigned()) {
      on_gone("the player process sent a frame out of bounds");
      return false;
    }
    if (!frames_ || *generation != frames_->generation || *slot >= frames_->slots) {
      // Of memory already replaced: nobody holds it.
      return true;
    }
    int s = static_cast<int>(*slot);
    // A frame of a former load is not shown, but its slot goes back at once, or the player would
    // run out of slots to draw in.
    if (load->get<std::uint64_t>() != current_ || current_ == 0) {
      send({{"op", "release"}, {"slot", s}, {"generation", *generation}});
      return true;
    }
    // Slots lie one after another: slot 2 with a stride of 7680 and 1080 rows begins at byte
    // 16588800.
    VideoFrame f{frames_->base + static_cast<std::size_t>(s) * frames_->stride * static_cast<std::size_t>(frames_->height),
                 frames_->width, frames_->height, frames_->stride};
    if (view_) view_->show(&f);
    // The former slot goes back only after the view has been given the new picture, so the player
    // does not draw over what is on screen.
    if (held_slot_ && held_generation_ == frames_->generation)
      send({{"op", "release"}, {"slot", *held_slot_}, {"generation", held_generation_}});
    held_slot_ = s;
    held_generation_ = frames_->generation;
    old_frames_.reset();
    return true;
  }
  if (name == "event") {
    auto parsed = parse_player_event(b);
    if (!parsed) {
      on_gone(parsed.error().message);
      return false;
    }
    // A late report of a former load: the page has moved on.
    if (parsed->load != current_ || current_ == 0) return true;
    if (parsed->kind == PlayerEvent::Kind::Error) {
      // An error ends the load, and commands for its number are ignored from here on. The process
      // is kept for the idle time, so that a next load can use it.
      current_ = 0;
      gate_.reset();
      release_held();
      if (view_) {
        view_->show(nullptr);
        view_->set_active(false);
      }
      emit_(player_event_payload(*parsed));
      arm_idle();
      return true;
    }
    emit_event(*parsed);
    return true;
  }
  if (name == "probe") {
    auto path = b.find("path");
    auto err = integer("errno", 0, 4096);
    if (path == b.end() || !path->is_string() || !err) {
      on_gone("the player process sent a probe out of bounds");
      return false;
    }
    for (auto it = probes_.begin(); it != probes_.end(); ++it)
      if (it->first == path->get<std::string>()) {
        auto done = std::move(it->second);
        // Erased before the call, because done may ask for another probe and change the list.
        // Answers are matched by path, the oldest request first.
        probes_.erase(it);
        done(static_cast<int>(*err));
        break;
      }
    return true;
  }
  on_gone("the player process sent an unknown message");
  return false;
}

void PlayerHost::emit_event(const PlayerEvent& e) {
  using K = PlayerEvent::Kind;
  if (e.kind == K::Position) {
    bool force = force_position_;
    // One position uses the force up; the next is held to the interval again.
    force_position_ = false;
    if (gate_.offer(e, std::chrono::steady_clock::now(), force)) emit_(player_event_payload(e));
    else arm_position_timer();
    return;
  }
  // After a pause or a finished seek the next position goes at once.
  if ((e.kind == K::Paused && e.flag) || (e.kind == K::Seeking && !e.flag)) force_position_ = true;
  emit_(player_event_payload(e));
}

void PlayerHost::arm_position_timer() {
  // One timer is enough: a newer report replaces the held one, and the timer sends whatever is
  // held when it fires.
  if (position_source_) return;
  auto due = gate_.due();
  if (!due) return;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count();
  // The wait was cut to whole milliseconds, so one is added: 12.7 ms left becomes 13, not 12, and
  // the timer does not fire early. A time already past gives 1.
  position_source_ = g_timeout_add(static_cast<guint>(std::max<long>(1, wait + 1)), [](gpointer self_ptr) -> gboolean {
    auto* self = static_cast<PlayerHost*>(self_ptr);
    self->position_source_ = 0;
    if (auto e = self->gate_.take_due(std::chrono::steady_clock::now())) {
      if (e->load == self->current_ && self->current_ != 0) self->emit_(player_event_payload(*e));
    } else {
      self->arm_position_timer();
    }
    return G_SOURCE_REMOVE;
  }, this);
}

// Each call starts the wait anew. A load cancels it, and current_ is looked at once more when it
// fires.
void PlayerHost::arm_idle() {
  if (idle_source_) g_source_remove(idle_source_);
  idle_source_ = g_timeout_add(static_cast<guint>(options_.idle.count()), [](gpointer self_ptr) -> gboolean {
    auto* self = static_cast<PlayerHost*>(self_ptr);
    self->idle_source_ = 0;
    if (self->current_ == 0) self->end_process(true);
    return G_SOURCE_REMOVE;
  }, this);
}

void PlayerHost::answer_available(bool yes, const std::string& reason) {
  // Moved out first, so a callback that asks again joins a new list instead of changing the one
  // being walked.
  auto waiting = std::move(waiting_available_);
  waiting_available_.clear();
  Json answer = {{"available", yes}, {"reason", reason},
                 {"pictureInPicture", yes && view_ && view_->picture_in_picture_supported()}};
  for (auto& done : waiting) done(answer);
}

// Answers at once when the answer is known; otherwise the caller waits for ready or for a failure.
// done may also run before this returns, since start() can fail on the spot.
void PlayerHost::available(std::function<void(const Json&)> done) {
  if (!options_.disabled_reason.empty())
    return done({{"available", false}, {"reason", options_.disabled_reason}, {"pictureInPicture", false}});
  if (known_available_) {
    // Asked when a page is about to play: a player that went idle starts
    // again now rather than after the load that follows.
    if (*known_available_ && !sock_) start();
    return done({{"available", *known_available_}, {"reason", *known_available_ ? "" : unavailable_reason_},
                 {"pictureInPicture", *known_available_ && view_ && view_->picture_in_picture_supported()}});
  }
  waiting_available_.push_back(std::move(done));
  // Later callers join the first one's wait. If a load has already started the process, start()
  // returns and its ready message answers them.
  if (waiting_available_.size() == 1) start();
}

// Makes a new load current, which cuts off the former one: its timers, held position and picture
// go, and its late reports no longer match. Numbers are counted up before use, so 0 stays free for
// no load.
std::uint64_t PlayerHost::load(const LoadRequest& r) {
  std::uint64_t n = ++next_load_;
  current_ = n;
  gate_.reset();
  force_position_ = false;
  if (position_source_) {
    g_source_remove(position_source_);
    position_source_ = 0;
  }
  if (idle_source_) {
    g_source_remove(idle_source_);
    idle_source_ = 0;
  }
  // The former load's picture goes with it.
  release_held();
  if (view_) {
    view_->show(nullptr);
    view_->set_active(true);
  }
  if (!options_.disabled_reason.empty() || (known_available_ && !*known_available_)) {
    current_ = 0;
    if (view_) view_->set_active(false);
    std::string why = options_.disabled_reason.empty() ? unavailable_reason_ : options_.disabled_reason;
    // Emitted before load() returns, so the page can see the error before it has the number.
    emit_({{"load", n}, {"kind", "error"}, {"error", "internal"}, {"text", why}});
    return n;
  }
  start();
  Json headers = Json::object();
  // A name given twice keeps its last value, as keys of an object are unique.
  for (const auto& [k, v] : r.headers) headers[k] = v;
  send({{"op", "load"}, {"load", n}, {"url", r.url}, {"headers", headers}, {"start", r.start},
        {"paused", r.paused}, {"volume", r.volume}, {"speed", r.speed}});
  return n;
}

// The test against 0 matters: with nothing loaded current_ is 0, and a command for load 0 would
// otherwise match. The commands below keep the same rule.
void PlayerHost::play(std::uint64_t load) {
  if (load == current_ && current_ != 0) send({{"op", "play"}, {"load", load}});
}
void PlayerHost::pause(std::uint64_t load) {
  if (load == current_ && current_ != 0) send({{"op", "pause"}, {"load", load}});
}
void PlayerHost::seek(std::uint64_t load, double position) {
  if (load == current_ && current_ != 0) send({{"op", "seek"}, {"load", load}, {"position", position}});
}
void PlayerHost::select_variant(std::uint64_t load, std::optional<std::int64_t> variant) {
  if (load == current_ && current_ != 0)
    send({{"op", "variant"}, {"load", load}, {"variant", variant ? Json(*variant) : Json(nullptr)}});
}
// Volume and speed belong to no load. Without a process they are dropped, and the next load brings
// its own values.
void PlayerHost::set_volume(double volume) { send({{"op", "volume"}, {"volume", volume}}); }
void PlayerHost::set_speed(double speed) { send({{"op", "speed"}, {"speed", speed}}); }

void PlayerHost::stop(bool tell_page) {
  current_ = 0;
  // A position timer may still be pending; it finds nothing held and does not arm again.
  gate_.reset();
  if (view_) {
    view_->show(nullptr);
    view_->set_active(false);
  }
  if (pip_) {
    pip_ = false;
    // No null test is needed: pip_ becomes true only where a view exists.
    view_->set_picture_in_picture(false);
    if (tell_page) emit_({{"load", 0}, {"kind", "picture-in-picture"}, {"enabled", false}});
  }
  end_process(true);
}

void PlayerHost::set_picture_in_picture(bool enabled) {
  // Asking for the present state changes nothing and sends no event.
  if (!view_ || !view_->picture_in_picture_supported() || enabled == pip_) return;
  pip_ = enabled;
  view_->set_picture_in_picture(enabled);
  emit_({{"load", current_}, {"kind", "picture-in-picture"}, {"enabled", enabled}});
}

void PlayerHost::send_size() {
  if (sock_) send({{"op", "size"}, {"width", width_}, {"height", height_}});
}

void PlayerHost::probe_open(const std::string& path, std::function<void(int)> done) {
  if (!sock_) return done(-1);
  // Listed before it is sent: if sending ends the process, end_process() still answers this
  // request with -1.
  probes_.emplace_back(path, std::move(done));
  send({{"op", "probe_open"}, {"path", path}});
}

}  // namespace shell
