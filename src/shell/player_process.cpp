#include "player_process.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <mpv/client.h>
#include <mpv/render.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "player_channel.h"

namespace shell {
namespace {

constexpr int kSlots = 3;
// mpv's video-timing-offset: how early it hands a frame over.
constexpr std::int64_t kMaxHoldUs = 50000;
constexpr int kMaxSide = 8192;
// What HLS over HTTP(S) needs and nothing more: no file, data, concat or
// subfile, so a playlist cannot name anything local. (mpv's
// access-references=no would also stop HLS from opening its segments.)
constexpr const char* kProtocols = "http,https,tls,tcp,crypto";

void log(const char* what) { std::fprintf(stderr, "player: %s\n", what); }

// Connecting to abstract Unix sockets (an X server's, a bus's) shares the
// network namespace; Landlock's scope (ABI 6) closes that door where the
// kernel has it. The filesystem is the sandbox's business.
void scope_abstract_sockets() {
  struct RulesetAttr {
    __u64 handled_access_fs;
    __u64 handled_access_net;
    __u64 scoped;
  } attr{0, 0, 0x1 /* ABSTRACT_UNIX_SOCKET */ | 0x2 /* SIGNAL */};
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 6) {
    log("the kernel's Landlock cannot scope abstract sockets; the sandbox alone confines the player");
    return;
  }
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  long fd = syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0);
  if (fd < 0 || syscall(SYS_landlock_restrict_self, fd, 0) != 0) log("Landlock's scope could not be set");
  if (fd >= 0) close(static_cast<int>(fd));
}

class Player {
 public:
  explicit Player(int sock) : sock_(sock) {}
  ~Player() {
    if (render_) mpv_render_context_free(render_);
    if (mpv_) mpv_terminate_destroy(mpv_);
    unmap();
  }

  int run() {
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!wake_ || !timer_) return 1;
    for (;;) {
      pollfd fds[3] = {{sock_, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
      int n = poll(fds, mpv_ ? 3 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        for (;;) {
          ChannelMessage m;
          std::string why;
          ReadStatus st = channel_read(sock_, m, why);
          if (st == ReadStatus::Empty) break;
          if (st != ReadStatus::Message) return 0;  // the host is gone or broke the channel
          if (!handle(m.body)) return 0;
        }
      }
      if (mpv_ && (fds[1].revents & POLLIN)) {
        std::uint64_t count;
        while (read(wake_.get(), &count, sizeof(count)) > 0) {
        }
        drain_events();
        render_if_due();
      }
      if (mpv_ && (fds[2].revents & POLLIN)) {
        std::uint64_t count;
        while (read(timer_.get(), &count, sizeof(count)) > 0) {
        }
        show_due();
      }
    }
  }

 private:
  void send(const Json& m, int fd = -1) {
    // Our end of the channel blocks: while the host is busy the player
    // waits for it. A broken channel means the host is gone.
    if (channel_send(sock_, m, fd) == SendStatus::Broken) std::_Exit(0);
  }
  void event(Json m) {
    m["load"] = load_;
    m["ev"] = "event";
    send(m);
  }

  bool init(const Json& m) {
    mpv_ = mpv_create();
    if (!mpv_) return fail("libmpv could not be created");
    auto set = [&](const char* k, const char* v) { return mpv_set_option_string(mpv_, k, v) >= 0; };
    std::string hwdec = m.value("hwdec", "no");
    if (hwdec != "no" && hwdec != "auto-copy-safe") hwdec = "no";
    std::string name = m.value("name", "player");
    bool ok = true;
    for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
             {"config", "no"}, {"terminal", "no"}, {"vo", "libmpv"}, {"ytdl", "no"}, {"load-scripts", "no"},
             {"osc", "no"}, {"input-default-bindings", "no"}, {"input-vo-keyboard", "no"},
             {"input-builtin-bindings", "no"}, {"load-stats-overlay", "no"}, {"load-osd-console", "no"},
             {"load-auto-profiles", "no"}, {"osd-level", "0"}, {"sub-auto", "no"}, {"audio-file-auto", "no"},
             {"cover-art-auto", "no"}, {"load-unsafe-playlists", "no"},
             {"resume-playback", "no"}, {"save-position-on-quit", "no"}, {"idle", "yes"}, {"keep-open", "yes"},
             {"demuxer", "lavf"}, {"demuxer-lavf-format", "hls"}, {"ao", "pulse,alsa"},
             {"audio-fallback-to-null", "no"}, {"hr-seek", "yes"}, {"cache", "yes"},
             // Half a minute ahead (what hls.js reads ahead by default, and
             // more than an outage needs to go unseen; with the cache on,
             // cache-secs is what counts, not demuxer-readahead-secs) and a
             // little behind for a quick seek back, not the whole episode:
             // the read-ahead is most of this process's memory.
             {"cache-secs", "30"}, {"demuxer-max-bytes", "32MiB"}, {"demuxer-max-back-bytes", "8MiB"},
             // Each decoding thread holds frames of its own; two decode 1080p
             // in real time, and a seek is no slower than with four.
             {"vd-lavc-threads", "2"},
             // mpv's default trusts any certificate.
             {"tls-verify", "yes"}, {"tls-ca-file", "/etc/ssl/certs/ca-certificates.crt"}}) {
      if (!set(k, v)) {
        std::fprintf(stderr, "player: mpv refused option %s\n", k);
        ok = false;
      }
    }
    ok = ok && set("hwdec", hwdec.c_str()) && set("audio-client-name", name.c_str());
    // Given as a map, so the commas of the list are never option syntax.
    for (const char* option : {"demuxer-lavf-o", "stream-lavf-o"}) {
      char key[] = "protocol_whitelist";
      char value[64];
      std::snprintf(value, sizeof(value), "%s", kProtocols);
      mpv_node item{};
      item.format = MPV_FORMAT_STRING;
      item.u.string = value;
      char* keys[] = {key};
      mpv_node_list list{1, &item, keys};
      mpv_node node{};
      node.format = MPV_FORMAT_NODE_MAP;
      node.u.list = &list;
      if (mpv_set_option(mpv_, option, MPV_FORMAT_NODE, &node) < 0) ok = false;
    }
    if (!ok) return fail("libmpv refused the player's options");
    if (mpv_initialize(mpv_) < 0) return fail("libmpv could not start");
    mpv_request_log_messages(mpv_, std::getenv("VELMORA_PLAYER_LOG") ? "v" : "warn");
    for (auto [n, f] : std::initializer_list<std::pair<const char*, mpv_format>>{
             {"duration", MPV_FORMAT_DOUBLE}, {"time-pos", MPV_FORMAT_DOUBLE}, {"pause", MPV_FORMAT_FLAG},
             {"paused-for-cache", MPV_FORMAT_FLAG}, {"demuxer-cache-time", MPV_FORMAT_DOUBLE},
             {"eof-reached", MPV_FORMAT_FLAG}, {"track-list", MPV_FORMAT_NODE}})
      mpv_observe_property(mpv_, 0, n, f);
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&render_, mpv_, params) < 0) return fail("libmpv's software renderer could not start");
    auto wake = [](void* fd_ptr) {
      std::uint64_t one = 1;
      ssize_t written = write(*static_cast<int*>(fd_ptr), &one, sizeof(one));
      (void)written;
    };
    wake_fd_ = wake_.get();
    mpv_set_wakeup_callback(mpv_, wake, &wake_fd_);
    mpv_render_context_set_update_callback(render_, wake, &wake_fd_);
    test_probes_ = m.value("testProbes", false);
    send({{"ev", "ready"}, {"version", mpv_client_api_version()}});
    return true;
  }

  bool fail(const char* why) {
    send({{"ev", "failed"}, {"text", why}});
    return false;
  }

  static std::optional<double> number(const Json& m, const char* key, double low, double high) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
    return v;
  }

  bool for_current(const Json& m) {
    auto it = m.find("load");
    return it != m.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == load_ && load_ != 0;
  }

  void command(std::initializer_list<const char*> words) {
    std::vector<const char*> args(words);
    args.push_back(nullptr);
    mpv_command(mpv_, args.data());
  }

  void set_flag(const char* name, bool v) {
    int f = v ? 1 : 0;
    mpv_set_property(mpv_, name, MPV_FORMAT_FLAG, &f);
  }
  void set_double(const char* name, double v) { mpv_set_property(mpv_, name, MPV_FORMAT_DOUBLE, &v); }

  bool handle(const Json& m) {
    std::string op = m.value("op", "");
    if (op == "init") return init(m);
    if (!mpv_) return false;  // nothing before init
    if (op == "quit") return false;
    if (op == "load") {
      auto n = m.find("load");
      auto url = m.find("url");
      if (n == m.end() || !n->is_number_unsigned() || url == m.end() || !url->is_string()) return true;
      const std::string& u = url->get_ref<const std::string&>();
      if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return true;
      load_ = n->get<std::uint64_t>();
      std::vector<std::string> fields;
      std::string agent, referrer;
      if (auto h = m.find("headers"); h != m.end() && h->is_object())
        for (auto it = h->begin(); it != h->end(); ++it) {
          if (!it->is_string()) continue;
          std::string value = it->get<std::string>();
          if (strcasecmp(it.key().c_str(), "user-agent") == 0) agent = value;
          else if (strcasecmp(it.key().c_str(), "referer") == 0) referrer = value;
          else fields.push_back(it.key() + ": " + value);
        }
      std::vector<mpv_node> items(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        items[i].format = MPV_FORMAT_STRING;
        items[i].u.string = fields[i].data();
      }
      mpv_node_list list{static_cast<int>(items.size()), items.data(), nullptr};
      mpv_node node{};
      node.format = MPV_FORMAT_NODE_ARRAY;
      node.u.list = &list;
      mpv_set_property(mpv_, "http-header-fields", MPV_FORMAT_NODE, &node);
      mpv_set_property_string(mpv_, "user-agent", agent.c_str());
      mpv_set_property_string(mpv_, "referrer", referrer.c_str());
      double start = number(m, "start", 0, 1e9).value_or(0);
      std::string start_text = std::to_string(start);
      mpv_set_property_string(mpv_, "start", start_text.c_str());
      set_flag("pause", m.value("paused", false));
      set_double("volume", 100 * number(m, "volume", 0, 1).value_or(1));
      set_double("speed", number(m, "speed", 0.25, 4).value_or(1));
      mpv_set_property_string(mpv_, "vid", video_dropped_ ? "no" : "auto");
      kept_vid_ = "auto";
      if (silent_clock_) {
        silent_clock_ = false;
        mpv_set_property_string(mpv_, "ao", "pulse,alsa");
      }
      mpv_set_property_string(mpv_, "aid", "auto");
      variant_.reset();
      loading_ = true;
      first_frame_ = false;
      ended_ = false;
      refused_ = false;
      unreadable_ = false;
      ended_with_.reset();
      waiting_ = false;
      seeking_ = false;
      announce_seek_ = false;
      last_variants_.clear();
      set_waiting(true);
      drop_held();
      command({"loadfile", u.c_str(), "replace"});
      return true;
    }
    if (op == "stop") {
      load_ = 0;
      loading_ = false;
      drop_held();
      command({"stop"});
      return true;
    }
    if (op == "size") {
      auto w = number(m, "width", 0, kMaxSide), h = number(m, "height", 0, kMaxSide);
      if (w && h) resize(static_cast<int>(*w), static_cast<int>(*h));
      return true;
    }
    if (op == "release") {
      auto s = number(m, "slot", 0, kSlots - 1);
      if (s && m.value("generation", -1) == generation_) free_[static_cast<int>(*s)] = true;
      render_if_due();
      return true;
    }
    if (op == "volume") {
      if (auto v = number(m, "volume", 0, 1)) set_double("volume", 100 * *v);
      return true;
    }
    if (op == "speed") {
      if (auto v = number(m, "speed", 0.25, 4)) set_double("speed", *v);
      return true;
    }
    if (op == "probe_open" && test_probes_) {
      std::string path = m.value("path", "");
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      int err = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
      send({{"ev", "probe"}, {"path", path}, {"errno", err}});
      return true;
    }
    if (op == "probe_connect" && test_probes_) {
      // An abstract Unix socket, by name.
      std::string name = m.value("abstract", "");
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      int err = EINVAL;
      if (!name.empty() && name.size() < sizeof(addr.sun_path) - 1) {
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        err = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
      }
      send({{"ev", "probe"}, {"path", "@" + name}, {"errno", err}});
      return true;
    }
    if (op == "probe_lie" && test_probes_) {
      lie(m.value("lie", ""));
      return true;
    }
    if (!for_current(m)) return true;  // a late command of a former load
    if (op == "play") set_flag("pause", false);
    else if (op == "pause") set_flag("pause", true);
    else if (op == "seek") {
      if (auto p = number(m, "position", 0, 1e9)) {
        std::string where = std::to_string(*p);
        if (!seeking_) {
          seeking_ = true;
          event({{"kind", "seeking"}, {"seeking", true}});
        }
        ended_ = false;
        drop_held();
        command({"seek", where.c_str(), "absolute+exact"});
      }
    } else if (op == "variant") {
      auto v = m.find("variant");
      if (v != m.end() && v->is_number_unsigned()) select_variant(static_cast<std::int64_t>(v->get<std::uint64_t>()));
      else if (v != m.end() && v->is_null()) select_variant(std::nullopt);
    }
    return true;
  }

  // Tests: what a player process taken over by a stream could send.
  void lie(const std::string& what) {
    if (what == "oversize") {
      std::string big(kMaxChannelMessage + 100, ' ');
      ssize_t sent = ::send(sock_, big.data(), big.size(), MSG_NOSIGNAL);
      (void)sent;
    } else if (what == "not-json") {
      ssize_t sent = ::send(sock_, "{\"ev\":", 6, MSG_NOSIGNAL);
      (void)sent;
    } else if (what == "unsealed-frames") {
      UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "lie", MFD_CLOEXEC)));
      if (ftruncate(fd.get(), 1 << 20) == 0)
        send({{"ev", "frames"}, {"width", 64}, {"height", 64}, {"stride", 256}, {"slots", 3}, {"generation", 99}}, fd.get());
    } else if (what == "short-frames") {
      UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "lie", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
      if (ftruncate(fd.get(), 4096) == 0) fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
      send({{"ev", "frames"}, {"width", 4096}, {"height", 4096}, {"stride", 16384}, {"slots", 3}, {"generation", 99}}, fd.get());
    } else if (what == "fd-with-event") {
      UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "lie", MFD_CLOEXEC)));
      send({{"ev", "event"}, {"kind", "ended"}, {"load", load_}}, fd.get());
    } else if (what == "bad-event") {
      send({{"ev", "event"}, {"kind", "position"}, {"load", load_}, {"position", -5}, {"buffered", 0}});
    } else if (what == "flood") {
      for (int i = 0; i < 20000; ++i)
        if (channel_send(sock_, {{"ev", "event"}, {"kind", "playing"}, {"load", 0}}) != SendStatus::Sent) break;
    }
  }

  void select_variant(std::optional<std::int64_t> id) {
    variant_ = id;
    if (video_dropped_) {
      kept_vid_ = id ? std::to_string(*id) : "auto";
      send_variants(true);
      return;
    }
    if (!id) {
      mpv_set_property_string(mpv_, "vid", "auto");
      mpv_set_property_string(mpv_, "aid", "auto");
    } else {
      std::int64_t vid = *id;
      mpv_set_property(mpv_, "vid", MPV_FORMAT_INT64, &vid);
      // The audio of the same variant (the same place in the list: one
      // audio track a variant), so one variant is fetched, not two.
      auto at = std::find(video_ids_.begin(), video_ids_.end(), *id);
      if (at != video_ids_.end() && video_ids_.size() == audio_ids_.size()) {
        std::int64_t aid = audio_ids_[static_cast<std::size_t>(at - video_ids_.begin())];
        mpv_set_property(mpv_, "aid", MPV_FORMAT_INT64, &aid);
      }
    }
    send_variants(true);
  }

  void set_waiting(bool w) {
    if (w == waiting_) return;
    waiting_ = w;
    event({{"kind", "waiting"}, {"waiting", w}});
  }

  void position() {
    if (load_ == 0 || loading_) return;
    event({{"kind", "position"}, {"position", std::max(0.0, time_pos_)}, {"buffered", std::max(0.0, cache_time_)}});
  }

  void on_property(mpv_event_property* p) {
    if (load_ == 0) return;
    std::string name = p->name;
    if (p->format == MPV_FORMAT_NONE) return;
    if (name == "duration" && p->format == MPV_FORMAT_DOUBLE) {
      double d = *static_cast<double*>(p->data);
      if (std::isfinite(d) && d >= 0) event({{"kind", "duration"}, {"duration", d}});
    } else if (name == "time-pos" && p->format == MPV_FORMAT_DOUBLE) {
      time_pos_ = *static_cast<double*>(p->data);
      if (!std::isfinite(time_pos_)) time_pos_ = 0;
      if (!seeking_) position();
    } else if (name == "demuxer-cache-time" && p->format == MPV_FORMAT_DOUBLE) {
      cache_time_ = *static_cast<double*>(p->data);
      if (!std::isfinite(cache_time_)) cache_time_ = 0;
    } else if (name == "pause" && p->format == MPV_FORMAT_FLAG) {
      bool paused = *static_cast<int*>(p->data) != 0;
      event({{"kind", "paused"}, {"paused", paused}});
      if (paused) position();
    } else if (name == "paused-for-cache" && p->format == MPV_FORMAT_FLAG) {
      if (!loading_) set_waiting(*static_cast<int*>(p->data) != 0);
    } else if (name == "eof-reached" && p->format == MPV_FORMAT_FLAG) {
      bool eof = *static_cast<int*>(p->data) != 0;
      if (eof && !ended_ && first_frame_) {
        ended_ = true;
        position();
        event({{"kind", "ended"}});
      }
    } else if (name == "track-list" && p->format == MPV_FORMAT_NODE) {
      read_tracks(static_cast<mpv_node*>(p->data));
      send_variants(false);
    }
  }

  static const mpv_node* member(const mpv_node* map, const char* key) {
    if (map->format != MPV_FORMAT_NODE_MAP) return nullptr;
    for (int i = 0; i < map->u.list->num; ++i)
      if (std::strcmp(map->u.list->keys[i], key) == 0) return &map->u.list->values[i];
    return nullptr;
  }
  static std::int64_t int_of(const mpv_node* n) {
    if (!n) return 0;
    if (n->format == MPV_FORMAT_INT64) return n->u.int64;
    if (n->format == MPV_FORMAT_DOUBLE && std::isfinite(n->u.double_)) return static_cast<std::int64_t>(n->u.double_);
    return 0;
  }

  void read_tracks(const mpv_node* list) {
    variants_ = Json::array();
    video_ids_.clear();
    audio_ids_.clear();
    if (list->format != MPV_FORMAT_NODE_ARRAY) return;
    for (int i = 0; i < list->u.list->num && variants_.size() < 64; ++i) {
      const mpv_node* t = &list->u.list->values[i];
      const mpv_node* type = member(t, "type");
      if (!type || type->format != MPV_FORMAT_STRING) continue;
      std::int64_t id = int_of(member(t, "id"));
      // libmpv 0.35 does not name a variant's bitrate; newer ones do.
      std::int64_t bitrate = int_of(member(t, "hls-bitrate"));
      if (std::strcmp(type->u.string, "audio") == 0) audio_ids_.push_back(id);
      if (std::strcmp(type->u.string, "video") != 0) continue;
      const mpv_node* image = member(t, "image");
      if (image && image->format == MPV_FORMAT_FLAG && image->u.flag) continue;
      std::int64_t height = int_of(member(t, "demux-h"));
      video_ids_.push_back(id);
      std::string name = height > 0 ? std::to_string(height) + "p" : "video " + std::to_string(id);
      variants_.push_back({{"id", id}, {"height", height}, {"bitrate", bitrate}, {"name", name}});
    }
  }

  void send_variants(bool always) {
    if (load_ == 0) return;
    Json current = variant_ ? Json(*variant_) : Json(nullptr);
    Json ev = {{"kind", "variants"}, {"variants", variants_}, {"current", current}};
    if (!always && ev == last_variants_) return;
    last_variants_ = ev;
    event(ev);
  }

  void on_log(mpv_event_log_message* msg) {
    std::string text = msg->text ? msg->text : "";
    if (std::getenv("VELMORA_PLAYER_LOG")) std::fprintf(stderr, "player: mpv %s: %s", msg->prefix, text.c_str());
    // Said when a playlist names what the whitelist or mpv refuses.
    for (const char* mark : {"not on whitelist", "unsafe", "Protocol not found", "Refusing", "allowed_segment_extensions"})
      if (text.find(mark) != std::string::npos) refused_ = true;
    // The playlist was read, what it names was not: the source failed, the
    // format did not.
    for (const char* mark : {"Failed to open segment", "Error when loading first segment", "HTTP error", "Connection refused"})
      if (text.find(mark) != std::string::npos) unreadable_ = true;
  }

  // Classified once the queue is drained: libmpv hands out its log lines
  // (which say whether something was refused) after its events.
  void on_end_file(mpv_event_end_file* end) {
    if (load_ == 0) return;
    if (end->reason == MPV_END_FILE_REASON_ERROR) ended_with_ = end->error;
    else if (end->reason == MPV_END_FILE_REASON_EOF && !first_frame_) ended_with_ = MPV_ERROR_NOTHING_TO_PLAY + 1000;
  }

  void report_end() {
    if (!ended_with_ || load_ == 0) return;
    int error = *ended_with_;
    ended_with_.reset();
    if (error == MPV_ERROR_NOTHING_TO_PLAY + 1000) {
      // Ended before a single frame: the playlist led nowhere playable.
      event({{"kind", "error"}, {"error", refused_ ? "refused" : "network"}, {"text", "the stream led to nothing playable"}});
    } else {
      std::string kind = refused_ ? "refused"
                         : unreadable_ ? "network"
                         : error == MPV_ERROR_UNKNOWN_FORMAT || error == MPV_ERROR_NOTHING_TO_PLAY ? "media"
                         : "network";
      event({{"kind", "error"}, {"error", kind}, {"text", mpv_error_string(error)}});
    }
    load_ = 0;
  }

  void drain_events() {
    for (;;) {
      mpv_event* e = mpv_wait_event(mpv_, 0);
      if (e->event_id == MPV_EVENT_NONE) break;
      switch (e->event_id) {
        case MPV_EVENT_PROPERTY_CHANGE: on_property(static_cast<mpv_event_property*>(e->data)); break;
        case MPV_EVENT_LOG_MESSAGE: on_log(static_cast<mpv_event_log_message*>(e->data)); break;
        case MPV_EVENT_END_FILE: on_end_file(static_cast<mpv_event_end_file*>(e->data)); break;
        case MPV_EVENT_PLAYBACK_RESTART:
          // The next frame drawn is the one at the target (or the first).
          if (load_ != 0) announce_seek_ = true;
          if (loading_) {
            loading_ = false;
            set_waiting(false);
          }
          if (video_dropped_) announce_drawn();
          break;
        case MPV_EVENT_SHUTDOWN: std::_Exit(0);
        default: break;
      }
    }
    report_end();
  }

  void unmap() {
    held_.clear();
    if (pixels_) munmap(pixels_, bytes_);
    pixels_ = nullptr;
    bytes_ = 0;
  }

  // Nothing of the picture is seen (a minimized window): with sound playing
  // the video track is let go, so nothing is decoded, and taken again (mpv
  // seeks the picture to where the sound is) once it is seen. Without a
  // sound device the picture is the clock; then the audio track is played
  // into mpv's null output, which keeps real time, so the picture can go too.
  // That output stays until the next load (no device was there to go back to).
  void set_hidden(bool hidden) {
    if (hidden == hidden_) return;
    hidden_ = hidden;
    if (hidden) {
      char* ao = mpv_get_property_string(mpv_, "current-ao");
      bool sound = ao && *ao;
      mpv_free(ao);
      if (!sound) {
        if (audio_ids_.empty()) return;  // the picture is all there is to keep time
        std::int64_t aid = audio_ids_.front();
        if (variant_) {
          auto at = std::find(video_ids_.begin(), video_ids_.end(), *variant_);
          if (at != video_ids_.end() && video_ids_.size() == audio_ids_.size())
            aid = audio_ids_[static_cast<std::size_t>(at - video_ids_.begin())];
        }
        if (mpv_set_property_string(mpv_, "ao", "null") < 0) return;
        silent_clock_ = true;
        // The output opens with the track's first decoded sound, so it is
        // not there to ask for yet; the null output does not fail to open.
        if (mpv_set_property(mpv_, "aid", MPV_FORMAT_INT64, &aid) < 0) return;
      }
      char* vid = mpv_get_property_string(mpv_, "vid");
      kept_vid_ = vid ? vid : "auto";
      mpv_free(vid);
      mpv_set_property_string(mpv_, "vid", "no");
      video_dropped_ = true;
    } else if (video_dropped_) {
      video_dropped_ = false;
      picture_back_ = true;
      mpv_set_property_string(mpv_, "vid", kept_vid_.c_str());
    }
  }

  void resize(int w, int h) {
    if (w == width_ && h == height_) return;
    set_hidden(w <= 0 || h <= 0);
    width_ = w;
    height_ = h;
    unmap();
    ++generation_;
    if (w <= 0 || h <= 0) return;
    stride_ = (static_cast<std::size_t>(w) * 4 + 63) / 64 * 64;
    slot_bytes_ = stride_ * static_cast<std::size_t>(h);
    bytes_ = slot_bytes_ * kSlots;
    UniqueFd fd(static_cast<int>(syscall(SYS_memfd_create, "frames", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(bytes_)) != 0) {
      bytes_ = 0;
      return;
    }
    // Sealed so the host may map it: it can no longer shrink under the host.
    fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
      bytes_ = 0;
      return;
    }
    pixels_ = static_cast<unsigned char*>(p);
    free_.fill(true);
    send({{"ev", "frames"}, {"width", w}, {"height", h}, {"stride", stride_}, {"slots", kSlots},
          {"generation", generation_}},
         fd.get());
    pending_ = true;
  }

  // Frames are drawn as soon as mpv has them (it hands them over a little
  // before they are due) and shown when due; waiting inside mpv's render
  // call instead would hold this loop, and with it a seek, for most of
  // every frame.
  void render_if_due() {
    if (!render_) return;
    std::uint64_t flags = mpv_render_context_update(render_);
    if (flags & MPV_RENDER_UPDATE_FRAME) pending_ = true;
    if (!pending_) return;
    int slot = -1;
    for (int i = 0; i < kSlots; ++i)
      if (free_[i]) {
        slot = i;
        break;
      }
    bool shown = pixels_ && load_ != 0 && slot >= 0;
    // Hidden or without a free slot, the frame is still taken so mpv's
    // clock goes on; it is drawn into a scrap buffer nobody sees.
    int size[2] = {shown ? width_ : 16, shown ? height_ : 16};
    std::size_t stride = shown ? stride_ : 64;
    void* target = shown ? pixels_ + static_cast<std::size_t>(slot) * slot_bytes_ : scrap_.data();
    if (!shown && slot < 0 && pixels_ && load_ != 0) return;  // keep it for the next release
    mpv_render_frame_info info{};
    mpv_render_context_get_info(render_, {MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info});
    char format[] = "bgr0";
    int block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, target},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    mpv_render_context_render(render_, params);
    pending_ = false;
    if (load_ == 0 || loading_) return;
    if (shown) {
      free_[slot] = false;
      bool timed = (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) && info.target_time > 0;
      // The first frame, the one at a seek's target and the first after the
      // picture comes back go at once: they are what the page (and mpv,
      // which syncs the sound to them) waits for.
      std::int64_t now = mpv_get_time_us(mpv_);
      bool at_once = !timed || !first_frame_ || announce_seek_ || picture_back_;
      picture_back_ = false;
      if (!at_once && info.target_time - now > 1000) {
        // Never longer than mpv's own render call would have waited: a
        // stream's time stamps are the stream's to say, and a frame held
        // on a far target would hold its slot, and with it playback.
        held_.push_back({slot, std::min(info.target_time, now + kMaxHoldUs)});
        arm();
        return;
      }
      drop_held();
      show(slot);
    }
    announce_drawn();
  }

  void show(int slot) { send({{"ev", "frame"}, {"slot", slot}, {"load", load_}, {"generation", generation_}}); }

  // The latest frame now due is shown; any earlier one is passed over.
  void show_due() {
    std::int64_t now = mpv_get_time_us(mpv_) + 1000;
    int due = -1;
    while (!held_.empty() && held_.front().due <= now) {
      if (due >= 0) free_[due] = true;
      due = held_.front().slot;
      held_.erase(held_.begin());
    }
    if (due >= 0 && load_ != 0) show(due);
    else if (due >= 0) free_[due] = true;
    arm();
    if (due >= 0) render_if_due();
  }

  void drop_held() {
    for (const Held& h : held_) free_[h.slot] = true;
    held_.clear();
  }

  void arm() {
    itimerspec when{};
    if (!held_.empty()) {
      std::int64_t wait = std::max<std::int64_t>(held_.front().due - mpv_get_time_us(mpv_), 1);
      when.it_value.tv_sec = wait / 1000000;
      when.it_value.tv_nsec = wait % 1000000 * 1000;
    }
    timerfd_settime(timer_.get(), 0, &when, nullptr);
  }

  // The first frame and the frame at a seek's target: said once drawn, or,
  // with nothing of the picture seen, once mpv plays on.
  void announce_drawn() {
    if (load_ == 0 || loading_) return;
    if (!first_frame_) {
      first_frame_ = true;
      event({{"kind", "playing"}});
    }
    if (announce_seek_) {
      announce_seek_ = false;
      if (seeking_) {
        seeking_ = false;
        event({{"kind", "seeking"}, {"seeking", false}});
      }
      position();
    }
  }

  int sock_;
  UniqueFd wake_, timer_;
  int wake_fd_ = -1;
  struct Held {
    int slot;
    std::int64_t due;  // mpv's clock, microseconds
  };
  std::vector<Held> held_;  // drawn, shown when due; at most kSlots
  mpv_handle* mpv_ = nullptr;
  mpv_render_context* render_ = nullptr;
  bool test_probes_ = false;
  std::uint64_t load_ = 0;
  bool loading_ = false, first_frame_ = false, ended_ = false, refused_ = false, unreadable_ = false;
  bool waiting_ = false;
  bool seeking_ = false, announce_seek_ = false, pending_ = false;
  double time_pos_ = 0, cache_time_ = 0;
  Json variants_ = Json::array();
  Json last_variants_;
  std::optional<std::int64_t> variant_;
  std::optional<int> ended_with_;
  bool hidden_ = false, video_dropped_ = false, silent_clock_ = false, picture_back_ = false;
  std::string kept_vid_ = "auto";
  std::vector<std::int64_t> video_ids_, audio_ids_;
  int width_ = 0, height_ = 0, generation_ = 0;
  std::size_t stride_ = 0, slot_bytes_ = 0, bytes_ = 0;
  unsigned char* pixels_ = nullptr;
  std::array<bool, kSlots> free_{};
  alignas(64) std::array<unsigned char, 64 * 16> scrap_{};
};

}  // namespace

int player_process_main(int argc, char** argv) {
  if (argc < 3) return 2;
  char* end = nullptr;
  long fd = std::strtol(argv[2], &end, 10);
  if (!end || *end || fd < 0 || fd > 1024) return 2;
  // libmpv needs the C locale for numbers.
  std::setlocale(LC_NUMERIC, "C");
  scope_abstract_sockets();
  Player player(static_cast<int>(fd));
  return player.run();
}

}  // namespace shell
