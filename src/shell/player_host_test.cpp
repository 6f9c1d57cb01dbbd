// The native player end to end on the host's side: the real program in its
// hidden player mode, in its sandbox, with the real libmpv playing HLS made
// by ffmpeg and served over loopback HTTP.
#include "player_host.h"
#include "player_service.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main loop until `done` or the limit (which only catches hangs).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The condition is looked at before the clock, so work already finished succeeds even with a
  // limit of zero. A false return means the limit passed, and callers put it inside ASSERT or
  // EXPECT to fail there.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    guint wake = 0;
    // The iteration below may block until some source is ready. This timer bounds that wait to
    // about 50 ms, so a condition no event announces, such as a file appearing or a process
    // ending, is still looked at again. The callback writes 0 into wake to say that its source is
    // gone.
    wake = g_timeout_add(50, [](gpointer p) -> gboolean {
      *static_cast<guint*>(p) = 0;
      return G_SOURCE_REMOVE;
    }, &wake);
    g_main_context_iteration(nullptr, TRUE);
    // A timer still pending must go now, because it holds the address of this round's local wake.
    // One that has fired removed itself and left 0, and removing it twice would make GLib
    // complain.
    if (wake) g_source_remove(wake);
  }
  return true;
}

// Waits with the main loop running, unlike a sleep, so frames, events and HTTP requests are still
// handled meanwhile. The limit is one second longer than the wait, so that the condition ends it
// and not the limit.
void spin_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  spin_until([&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
}

// A file that cannot be opened gives an empty string and no error. The walks through /proc rely on
// this, since a process may end between being listed and being read.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A small HLS stream, made once: 4 s of a test picture with a tone.
const fs::path& media_dir() {
  // The initializer of the static runs once, at the first call, and later tests reuse the folder.
  // The process id in its name keeps test programs running side by side apart.
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velmora-player-media-" + std::to_string(getpid()));
    fs::create_directories(d);
    // At 25 frames a second, -g 25 puts a key frame at each second, which lets -hls_time 1 cut
    // there: 4 s give about four segments, seg0.ts onwards. One of the tests copies seg0.ts by
    // name.
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                      "-t 4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f hls -hls_time 1 "
                      "-hls_playlist_type vod -hls_segment_filename '" + (d / "seg%d.ts").string() + "' '" +
                      (d / "index.m3u8").string() + "'";
    // ADD_FAILURE records the failure without returning, which a function with a result needs. The
    // path is returned all the same, and the tests then fail on the missing files.
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ffmpeg could not make the test stream";
    return d;
  }();
  // Constructed after dir and so destroyed before it, which keeps the path alive while the folder
  // is removed at exit. The error_code form is used because an exception leaving a destructor
  // would end the program.
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup;
  return dir;
}

// An HTTP server on loopback that answers from the test's own main loop. Requests are therefore
// handled only while a test spins, and its maps need no lock because the handler and the test
// share one thread. Fixed routes come first, then the files of media_dir, then 404.
class Server {
 public:
  Server() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
    GError* err = nullptr;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The number chosen
    // is read back from the server's address list just below.
    EXPECT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err));
    // The list and its addresses belong to the caller, hence the full free once the port has been
    // copied out.
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Server() {
    // Closes the listening socket, so connections to the port are turned away afterwards. The
    // network error test gets its closed port this way.
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A fixed answer for a path: a body, or a redirect when `location` is set.
  void route(const std::string& path, std::string body, std::string location = "") {
    // Replaces any former answer for the path, and the next request sees it. A location that is
    // not empty wins over the body; with both empty the answer is a 200 with an empty body.
    routes_[path] = {std::move(body), std::move(location)};
  }
  int requests(const std::string& path) const {
    // Looks the path up without inserting it, which keeps the method const. The handler counts
    // before it picks an answer, so redirects and 404s are included.
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // The headers of the latest request only, whatever its path, since the handler clears the map
  // each time.
  std::map<std::string, std::string> last_headers;

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
    auto* self = static_cast<Server*>(self_ptr);
    self->counts_[path]++;
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    self->last_headers.clear();
    while (soup_message_headers_iter_next(&it, &name, &value)) self->last_headers[name] = value;
    // The path comes without its query, so /index.m3u8?low finds the same route or file as
    // /index.m3u8.
    if (auto r = self->routes_.find(path); r != self->routes_.end()) {
      if (!r->second.second.empty()) {
        soup_server_message_set_redirect(msg, 302, r->second.second.c_str());
        return;
      }
      soup_server_message_set_status(msg, 200, nullptr);
      // The body is copied because libsoup writes the answer after this handler returns, and a
      // test may replace the route before then.
      soup_server_message_set_response(msg, "application/vnd.apple.mpegurl", SOUP_MEMORY_COPY, r->second.first.data(),
                                       r->second.first.size());
      return;
    }
    // Only the last component of the path is used, so /x/seg0.ts and /seg0.ts both name seg0.ts in
    // the media folder, and nothing outside that folder is served.
    fs::path file = media_dir() / fs::path(path).filename();
    if (std::string(path).find("..") != std::string::npos || !fs::exists(file)) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    std::string body = read_text(file);
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, file.extension() == ".ts" ? "video/mp2t" : "application/vnd.apple.mpegurl",
                                     SOUP_MEMORY_COPY, body.data(), body.size());
  }
  SoupServer* server_ = nullptr;
  guint port_ = 0;
  // For each path the body comes first and the redirect target second.
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::map<std::string, int> counts_;
};

// Where the frames go in the tests: counted and looked at.
class RecordingView final : public PlayerView {
 public:
  void set_active(bool a) override { active = a; }
  // The pixels are valid only until the next show, so the frame is examined here and just the
  // findings are kept. Null clears showing alone: the frame count, size and lit keep their last
  // values, so tests can still compare them after the picture is gone.
  void show(const VideoFrame* f) override {
    if (!f) {
      showing = false;
      return;
    }
    showing = true;
    ++frames;
    width = f->width;
    height = f->height;
    // The test picture is colourful: some pixel of the middle row is not black.
    const unsigned char* row = f->pixels + f->stride * static_cast<std::size_t>(f->height / 2);
    // Judged anew for each frame. x counts bytes, four to a pixel: a frame 320 wide has 1280 of
    // them in its row, and one 180 high is sampled at row 90.
    lit = false;
    for (int x = 0; x < f->width * 4; ++x)
      if (row[x] > 32) lit = true;
  }
  // The base class says false. The service test expects this true to come out as pictureInPicture
  // in the answer to available.
  bool picture_in_picture_supported() const override { return true; }
  bool active = false, showing = false, lit = false;
  int frames = 0, width = 0, height = 0;
};

// Gives each test a server, a recording view and the list of events the host emits, in order of
// arrival. A test calls make to get a host, keeps the load number it returns, and spins the loop
// until the events for that number show what it waits for. The host must be replaced or destroyed
// before the view it points to.
class PlayerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the stream before any host exists, so the time ffmpeg takes is not charged to a test's
    // limit and does not block the loop inside the server's handler.
    media_dir();
    if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  }
  // Whatever the caller passes, the program, log prefix and test probes are set here; the other
  // options, such as idle, test_binds and disabled_reason, go through as given. A test that needs
  // another program has to build its host itself.
  void make(PlayerOptions o = {}) {
    o.program = VELMORA_PROGRAM;
    o.client_name = o.client_name.empty() ? "velmora-test" : o.client_name;
    o.log_prefix = "player-test";
    o.test_probes = true;
    host_.reset();  // the former host lets go of the view first
    host_ = std::make_unique<PlayerHost>(o, &view_, [this](const Json& e) { events_.push_back(e); });
    // Stands in for the widget reporting its size. Calling an empty std::function throws, so this
    // counts on the host having set on_size in its constructor.
    view_.on_size(320, 180);
  }
  // Returns copies in order of arrival, so the first element is the earliest event of that kind
  // and back() the latest. The list may be empty, so callers make sure of one event before taking
  // an element.
  std::vector<Json> of(std::uint64_t load, const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e["load"] == load && e["kind"] == kind) out.push_back(e);
    return out;
  }
  bool has(std::uint64_t load, const std::string& kind) const { return !of(load, kind).empty(); }
  // Serves kinds whose value stands under the kind's own name, as in kind paused with paused true.
  // Events like variants, which carry current, need their own loop. after is an index into
  // events_: a test saves events_.size() before a command, so that earlier events of the same kind
  // do not count.
  bool has_flag(std::uint64_t load, const std::string& kind, bool value, std::size_t after = 0) const {
    for (std::size_t i = after; i < events_.size(); ++i)
      if (events_[i]["load"] == load && events_[i]["kind"] == kind && events_[i][kind] == value) return true;
    return false;
  }
  LoadRequest request(const std::string& url, bool paused = false) {
    LoadRequest r;
    r.url = url;
    r.paused = paused;
    return r;
  }
  // The player process inside the sandbox: a descendant of bubblewrap.
  int player_pid() const {
    int root = host_->sandbox_pid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      // Only the entries made of digits alone are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = read_text(entry.path() / "cmdline");
      // The arguments in cmdline are separated by zero bytes, which std::string searches past.
      // Bubblewrap's own command line also holds the program and the flag, but further on, so
      // asking that the line begin with the program leaves bubblewrap out.
      if (cmd.find("--player-process") == std::string::npos || cmd.rfind(VELMORA_PROGRAM, 0) != 0) continue;
      // Walk up to bubblewrap.
      int pid = std::stoi(name);
      // Follows parent ids upwards from the candidate until one equals the sandbox's process id.
      // Process 1 ends the walk, and the depth limit keeps it finite while processes come and go.
      // The candidate is returned, not the ancestor reached.
      for (int up = pid, depth = 0; up > 1 && depth < 8; ++depth) {
        std::string stat = read_text("/proc/" + std::to_string(up) + "/stat");
        // The second field is the command name in parentheses and may itself hold spaces or a
        // parenthesis, so the last one is sought. From "12 (a) b) S 7" the text two characters
        // further on is "S 7": state S, parent 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) break;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == root) return pid;
        up = ppid;
      }
    }
    return 0;
  }

  Server server_;
  RecordingView view_;
  std::vector<Json> events_;
  // Declared last and so destroyed first: the host is gone before the view it draws to and the
  // list its callback appends to.
  std::unique_ptr<PlayerHost> host_;
};

TEST_F(PlayerHostTest, PlaysReportsAndObeysPauseSeekAndTheEnd) {
  make();
  // A null Json means no answer yet, which is what the wait below looks for.
  Json answer;
  host_->available([&](const Json& a) { answer = a; });
  ASSERT_TRUE(spin_until([&] { return !answer.is_null(); }));
  ASSERT_EQ(answer["available"], true) << answer.dump();
  LoadRequest r = request(server_.url("/index.m3u8"));
  r.headers = {{"Referer", "https://site.example/"}, {"X-Token", "abc"}};
  std::uint64_t n = host_->load(r);
  EXPECT_TRUE(view_.active);
  ASSERT_TRUE(spin_until([&] { return has(n, "playing"); })) << Json(events_).dump();
  EXPECT_TRUE(has_flag(n, "waiting", true));
  EXPECT_TRUE(has_flag(n, "waiting", false));
  ASSERT_TRUE(has(n, "duration"));
  // The encoded stream need not be exactly 4 s long, hence the margin.
  EXPECT_NEAR(of(n, "duration").back()["duration"].get<double>(), 4.0, 0.3);
  // The request headers the page gave reached the server.
  EXPECT_EQ(server_.last_headers["Referer"], "https://site.example/");
  EXPECT_EQ(server_.last_headers["X-Token"], "abc");
  // Frames arrive at the size asked, with the picture in them.
  ASSERT_TRUE(spin_until([&] { return view_.frames >= 5; }));
  EXPECT_EQ(view_.width, 320);
  EXPECT_EQ(view_.height, 180);
  EXPECT_TRUE(view_.lit);
  // The widget grows (fullscreen, say): the frames follow its size.
  view_.on_size(640, 360);
  // Frames of the old size may still be on their way, so the test waits for the new size and does
  // not expect it of the next frame.
  ASSERT_TRUE(spin_until([&] { return view_.width == 640 && view_.height == 360; }));
  EXPECT_TRUE(view_.lit);

  // Positions while playing: at most 4 a second, and moving.
  std::size_t before = of(n, "position").size();
  spin_for(2000ms);
  std::size_t during = of(n, "position").size() - before;
  EXPECT_GE(during, 2u);
  // Two seconds at 4 a second make 8 reports, and one more may fall on the edge of the window. The
  // lower bound is loose so that a slow machine still passes.
  EXPECT_LE(during, 9u);

  // From here only events after this index count, so a paused event from the start of the load
  // cannot pass for the answer to this command.
  std::size_t mark = events_.size();
  host_->pause(n);
  ASSERT_TRUE(spin_until([&] { return has_flag(n, "paused", true, mark); }));
  // A position follows the pause at once, and none while paused.
  ASSERT_TRUE(spin_until([&] { return of(n, "position").size() > before + during; }));
  std::size_t paused_positions = of(n, "position").size();
  // A frame rendered before the pause took may still land (a slow build).
  spin_for(300ms);
  int frames_paused = view_.frames;
  spin_for(700ms);
  EXPECT_LE(of(n, "position").size(), paused_positions + 1);
  EXPECT_LE(view_.frames, frames_paused + 1);

  // A seek: seeking true, then false with the position at the target.
  mark = events_.size();
  host_->seek(n, 3.0);
  // Waits for the end of the seek first; the event that began it must then be in the list already,
  // and the next line looks for it without spinning.
  ASSERT_TRUE(spin_until([&] { return has_flag(n, "seeking", false, mark); }));
  EXPECT_TRUE(has_flag(n, "seeking", true, mark));
  ASSERT_TRUE(spin_until([&] { return std::abs(of(n, "position").back()["position"].get<double>() - 3.0) < 0.05; }))
      << of(n, "position").back().dump();

  host_->play(n);
  ASSERT_TRUE(spin_until([&] { return has(n, "ended"); }));
  // With reports up to a quarter of a second apart, the last one before the end at about 4.0 may
  // read near 3.75, so 3.5 leaves some room.
  EXPECT_GE(of(n, "position").back()["position"].get<double>(), 3.5);
  EXPECT_FALSE(has(n, "error"));

  // The view is cleared and the process let go before stop returns, as the checks below run
  // without spinning the loop.
  host_->stop();
  EXPECT_FALSE(view_.active);
  EXPECT_FALSE(view_.showing);
  EXPECT_FALSE(host_->running());
}

TEST_F(PlayerHostTest, EventsAndCommandsOfAFormerLoadNeverActOnTheCurrentOne) {
  make();
  std::uint64_t first = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(first, "playing"); }));
  std::uint64_t second = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_GT(second, first);
  // Events of the first load that came before this point are legitimate. After the second load has
  // its number, none may carry the first.
  std::size_t mark = events_.size();
  // A late command of the first load: the second must keep playing.
  host_->pause(first);
  host_->seek(first, 3.5);
  ASSERT_TRUE(spin_until([&] { return has(second, "playing"); }));
  // Gives a late effect of the two stale commands time to show before the events are examined.
  spin_for(800ms);
  for (std::size_t i = mark; i < events_.size(); ++i) EXPECT_NE(events_[i]["load"], first) << events_[i].dump();
  EXPECT_FALSE(has_flag(second, "paused", true));
  EXPECT_FALSE(has_flag(second, "seeking", true));
  // Had the stale seek to 3.5 acted, the position would be past that. Left alone, the second load
  // is only about a second in.
  EXPECT_LT(of(second, "position").back()["position"].get<double>(), 3.0);
}

TEST_F(PlayerHostTest, VariantsAreListedAndOneCanBeChosen) {
  make();
  // Both entries lead to the same media playlist, because the query is not part of the path the
  // server looks up. The variants differ in bandwidth only, 800000 against 400000, so their ids
  // must tell them apart, not their height.
  server_.route("/master.m3u8",
                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=320x180\n/index.m3u8\n"
                "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180\n/index.m3u8?low\n");
  std::uint64_t n = host_->load(request(server_.url("/master.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(n, "playing"); }));
  ASSERT_TRUE(spin_until([&] { return has(n, "variants") && of(n, "variants").back()["variants"].size() == 2; }))
      << Json(of(n, "variants")).dump();
  Json list = of(n, "variants").back()["variants"];
  // A null current means that no variant has been chosen by hand and the player picks for itself.
  EXPECT_TRUE(of(n, "variants").back()["current"].is_null());
  EXPECT_NE(list[0]["id"], list[1]["id"]);
  EXPECT_EQ(list[0]["height"], 180);
  EXPECT_EQ(list[1]["name"], "180p");
  // The playlist's second variant.
  std::int64_t low = list[1]["id"];
  std::size_t mark = events_.size();
  host_->select_variant(n, low);
  ASSERT_TRUE(spin_until([&] {
    for (std::size_t i = mark; i < events_.size(); ++i)
      if (events_[i]["kind"] == "variants" && events_[i]["current"] == low) return true;
    return false;
  }));
  // It plays on with the variant chosen.
  double at = of(n, "position").back()["position"];
  // The clip is only 4 s long and may end before the position has moved on by half a second, so
  // reaching the end counts as playing on too.
  ASSERT_TRUE(spin_until([&] { return has(n, "ended") || of(n, "position").back()["position"].get<double>() > at + 0.5; }));
  EXPECT_FALSE(has(n, "error"));
  mark = events_.size();
  // No value gives the choice back to the player, which is reported as a null current again.
  host_->select_variant(n, std::nullopt);
  ASSERT_TRUE(spin_until([&] {
    for (std::size_t i = mark; i < events_.size(); ++i)
      if (events_[i]["kind"] == "variants" && events_[i]["current"].is_null()) return true;
    return false;
  }));
}

TEST_F(PlayerHostTest, NothingSeenNothingDrawnAndThePictureComesBack) {
  make();
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(n, "playing") && view_.frames > 0; }));
  // Minimized: no frames, and the episode goes on.
  view_.on_size(0, 0);
  // Lets frames already rendered arrive before the count is taken. The check after the next second
  // still allows one straggler.
  spin_for(200ms);
  int frames = view_.frames;
  double at = of(n, "position").back()["position"];
  spin_for(1000ms);
  EXPECT_LE(view_.frames, frames + 1);
  EXPECT_FALSE(has(n, "error"));
  EXPECT_FALSE(has(n, "ended"));
  // The clock goes on with nothing drawn (without a sound device too).
  EXPECT_GT(of(n, "position").back()["position"].get<double>(), at + 0.5) << Json(events_).dump();
  // Seen again: frames come, and from further on.
  view_.on_size(320, 180);
  // More than three new frames are asked for, so a single late one from before cannot pass for the
  // picture coming back.
  ASSERT_TRUE(spin_until([&] { return view_.frames > frames + 3; })) << Json(events_).dump();
  EXPECT_TRUE(view_.lit);
  ASSERT_TRUE(spin_until([&] { return has(n, "ended") || of(n, "position").back()["position"].get<double>() > at + 0.8; }));
  EXPECT_FALSE(has(n, "error"));
}

TEST_F(PlayerHostTest, StopWhileLoadingLeavesNothingBehind) {
  make();
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  // The loop has not run since load, so nothing the player sends has been handled yet and the stop
  // meets a load still being set up.
  host_->stop();
  std::size_t mark = events_.size();
  spin_for(1500ms);
  EXPECT_EQ(events_.size(), mark);
  EXPECT_FALSE(view_.showing);
  EXPECT_FALSE(view_.active);
  EXPECT_FALSE(host_->running());
  // And the next load plays.
  std::uint64_t next = host_->load(request(server_.url("/index.m3u8")));
  // Load numbers keep growing when the process is stopped and started again, so events of an old
  // load cannot be taken for those of a new one.
  EXPECT_GT(next, n);
  ASSERT_TRUE(spin_until([&] { return has(next, "playing"); }));
}

TEST_F(PlayerHostTest, AnAddressThatCannotBeReadIsANetworkError) {
  make();
  // A port nobody listens on, and a path the server does not have.
  int closed_port;
  {
    Server gone;
    closed_port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/index.m3u8",
                                 server_.url("/missing.m3u8")}) {
    std::uint64_t n = host_->load(request(url));
    ASSERT_TRUE(spin_until([&] { return has(n, "error"); })) << url;
    EXPECT_EQ(of(n, "error")[0]["error"], "network") << url << " " << of(n, "error")[0].dump();
    EXPECT_FALSE(has(n, "playing"));
    // The failed load has put the view away by itself; the test did not call stop.
    EXPECT_FALSE(view_.active);
  }
}

// Playlists that name something local. The canary is a real segment the
// sandbox can see (bound in for this test), so only the protocol whitelist
// stands between the playlist and it; inotify tells whether it was opened.
TEST_F(PlayerHostTest, HostilePlaylistsReadNothingLocal) {
  fs::path dir = fs::temp_directory_path() / ("velmora-canary-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path canary = dir / "canary.ts";
  // A real segment, so a playlist that did reach it would have something to play and the check on
  // playing below means something.
  fs::copy_file(media_dir() / "seg0.ts", canary, fs::copy_options::overwrite_existing);
  PlayerOptions o;
  // The folder appears in the sandbox read-only under the same path, so the addresses in the
  // playlists name the same file inside and outside.
  o.test_binds = {dir.string()};
  make(o);
  std::string c = canary.string();
  // Ends right after the EXTINF line, so each case adds just its segment address and the end mark.
  std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.0,\n";
  server_.route("/to-file", "", "file://" + c);
  server_.route("/local-variant.m3u8", "", "");
  struct Case {
    const char* name;
    std::string playlist;  // served at /hostile.m3u8; "" loads /to-file itself
  } cases[] = {
      {"file segment", head + "file://" + c + "\n#EXT-X-ENDLIST\n"},
      {"bare path segment", head + c + "\n#EXT-X-ENDLIST\n"},
      {"concat segment", head + "concat:file://" + c + "|file://" + c + "\n#EXT-X-ENDLIST\n"},
      {"subfile segment", head + "subfile,,start,0,end,0,,:file://" + c + "\n#EXT-X-ENDLIST\n"},
      {"data segment", head + "data:video/mp2t;base64,R0AAEAAAsA0AAQAAAAEB\n#EXT-X-ENDLIST\n"},
      {"redirected segment", head + server_.url("/to-file") + "\n#EXT-X-ENDLIST\n"},
      {"file variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nfile://" + c + "\n"},
      {"redirected address", ""},
  };
  // Non-blocking, so the reading loop at the end stops when the queue is empty instead of waiting
  // for another event.
  int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  // Set after the copy was made, so the test's own writing of the file is not counted. The kernel
  // queues the events until they are read after all cases have run.
  ASSERT_GE(inotify_add_watch(inotify, c.c_str(), IN_OPEN | IN_ACCESS), 0);
  for (const Case& k : cases) {
    // Each case has a path of its own, /hostile-0.m3u8 for the first, so the request count further
    // down belongs to that case alone.
    std::string path = "/hostile-" + std::to_string(&k - cases) + ".m3u8";
    server_.route(path, k.playlist);
    std::uint64_t n = host_->load(request(server_.url(k.playlist.empty() ? "/to-file" : path)));
    // Waits for either outcome, so a playlist that played to its end fails at once under its name
    // and not by running into the limit.
    ASSERT_TRUE(spin_until([&] { return has(n, "error") || has(n, "ended"); })) << k.name;
    ASSERT_TRUE(has(n, "error")) << k.name << ": " << Json(events_).dump();
    std::string kind = of(n, "error")[0]["error"];
    EXPECT_TRUE(kind == "refused" || kind == "network") << k.name << ": " << kind;
    EXPECT_FALSE(has(n, "playing")) << k.name;
    // Shows that the player did fetch the playlist, so the error came from its contents and not
    // from never reaching the server.
    if (!k.playlist.empty()) EXPECT_GE(server_.requests(path), 1) << k.name;
  }
  // The positive control: the canary is readable from inside the sandbox, so
  // nothing but the whitelist kept the playlists from it.
  int probe = -2;
  host_->probe_open(c, [&](int e) { probe = e; });
  ASSERT_TRUE(spin_until([&] { return probe != -2; }));
  EXPECT_EQ(probe, 0);
  // Only the probe's own open is seen.
  char buf[4096];
  int opens = 0;
  for (ssize_t len; (len = read(inotify, buf, sizeof(buf))) > 0;)
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_OPEN) ++opens;
      // Records vary in length: the fixed part is followed by ev->len bytes of name, and the next
      // record begins after both.
      p += sizeof(inotify_event) + ev->len;
    }
  EXPECT_EQ(opens, 1);
  close(inotify);
  host_->stop();
  fs::remove_all(dir);
}

TEST_F(PlayerHostTest, ThePlayerProcessSeesNoDataFolderNoHomeAndNoBus) {
  // A data folder with a cookie jar, a file in the home folder.
  fs::path data = fs::temp_directory_path() / ("velmora-data-" + std::to_string(getpid()));
  fs::create_directories(data);
  std::ofstream(data / "cookies.json") << "{}";
  const char* home_env = std::getenv("HOME");
  ASSERT_TRUE(home_env && *home_env);
  fs::path home_file = fs::path(home_env) / (".velmora-player-probe-" + std::to_string(getpid()));
  std::ofstream(home_file) << "secret";
  make();
  Json answer;
  host_->available([&](const Json& a) { answer = a; });
  ASSERT_TRUE(spin_until([&] { return !answer.is_null(); }));
  ASSERT_EQ(answer["available"], true);
  // What the player process must and must not be able to open. The readable entries guard against
  // a probe that fails on everything, which would make all the others pass for nothing.
  struct Probe {
    std::string path;
    bool readable;
  } probes[] = {
      {(data / "cookies.json").string(), false},
      {home_file.string(), false},
      {std::string(home_env), false},
      {"/run/user/" + std::to_string(getuid()) + "/bus", false},
      {"/etc/shadow", false},
      {"/etc/passwd", false},
      {"/proc/1/root/etc/hostname", false},
      // Controls: the probe itself works.
      {"/etc/hosts", true},
      {"/usr/lib/os-release", true},
  };
  for (const Probe& p : probes) {
    int err = -2;
    host_->probe_open(p.path, [&](int e) { err = e; });
    ASSERT_TRUE(spin_until([&] { return err != -2; })) << p.path;
    if (p.readable) EXPECT_EQ(err, 0) << p.path;
    else EXPECT_NE(err, 0) << p.path << " was opened from inside the player process";
  }
  // An abstract socket of the session (an X server's, a bus's) shares the
  // network namespace: Landlock's scope keeps the player from it.
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1 /* LANDLOCK_CREATE_RULESET_VERSION */);
  // Scoping of abstract sockets came with version 6 of Landlock's interface. A kernel without
  // Landlock makes the call return -1, which also leads to the other branch.
  if (abi >= 6) {
    std::string name = "velmora-player-test-" + std::to_string(getpid());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte, which the zeroed structure already provides, so
    // the text is copied from the second byte on.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must end exactly with the name. Zero bytes after it would count as part of an
    // abstract name, and the address would be a different one.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Nothing accepts here: a connection completes as soon as it is in the backlog, which is
    // enough for the test's own control.
    ASSERT_EQ(listen(listener, 4), 0);
    // The test's own connection goes through: the socket is there.
    int self = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(self, reinterpret_cast<sockaddr*>(&addr), len), 0);
    close(self);
    int err = -2;
    host_->probe_connect(name, [&](int e) { err = e; });
    ASSERT_TRUE(spin_until([&] { return err != -2; }));
    // EPERM is the scope's answer. A socket that was not there would give ECONNREFUSED, so the
    // exact value matters.
    EXPECT_EQ(err, EPERM);
    close(listener);
  } else {
    std::printf("the kernel's Landlock (ABI %ld) cannot scope abstract sockets; that probe is left out\n", abi);
  }
  fs::remove(home_file);
  fs::remove_all(data);
}

TEST_F(PlayerHostTest, AKilledPlayerIsReportedAndTheNextLoadStartsAnother) {
  make();
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(n, "playing") && view_.showing; }));
  int first_sandbox = host_->sandbox_pid();
  int pid = player_pid();
  // Must hold before the signal is sent: player_pid gives 0 when it finds nothing, and kill with 0
  // would signal the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  ASSERT_TRUE(spin_until([&] { return has(n, "error"); }));
  EXPECT_EQ(of(n, "error")[0]["error"], "crashed");
  EXPECT_FALSE(view_.showing);
  EXPECT_FALSE(view_.active);
  EXPECT_EQ(host_->current_load(), 0u);
  std::uint64_t again = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(again, "playing"); }));
  // A new outer process id shows that a second sandbox was started and the first was not reused.
  EXPECT_NE(host_->sandbox_pid(), first_sandbox);
  EXPECT_TRUE(view_.showing);
}

TEST_F(PlayerHostTest, APlayerThatBreaksTheChannelsRulesIsEndedNotFollowed) {
  make();
  // Each round ends the player process, so the next load also shows that the host can start
  // another after such a break.
  for (const char* lie : {"oversize", "not-json", "unsealed-frames", "short-frames", "fd-with-event", "bad-event", "flood"}) {
    std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
    ASSERT_TRUE(spin_until([&] { return has(n, "playing") && view_.showing; })) << lie;
    // Kept before the rule is broken, because the host no longer has the id once the process has
    // ended. The last check accepts either no such process or a zombie, state Z, that is merely
    // waiting to be collected.
    int sandbox = host_->sandbox_pid();
    host_->probe_lie(lie);
    ASSERT_TRUE(spin_until([&] { return has(n, "error"); })) << lie;
    EXPECT_EQ(of(n, "error")[0]["error"], "crashed") << lie;
    EXPECT_FALSE(host_->running()) << lie;
    EXPECT_FALSE(view_.showing) << lie;
    // The process is gone, not merely left.
    EXPECT_TRUE(spin_until([&] { return kill(sandbox, 0) != 0 || read_text("/proc/" + std::to_string(sandbox) + "/stat").find(") Z") != std::string::npos; }, 5s)) << lie;
  }
}

TEST_F(PlayerHostTest, APlayerThatCannotStartOrIsOffIsNotAvailable) {
  // A program that ends at once, as one whose libmpv cannot start would.
  host_.reset();
  // Built by hand because make would put the real program back in.
  host_ = std::make_unique<PlayerHost>(PlayerOptions{.program = "/usr/bin/false", .log_prefix = "player-test"}, &view_,
                                       [this](const Json& e) { events_.push_back(e); });
  Json answer;
  host_->available([&](const Json& a) { answer = a; });
  ASSERT_TRUE(spin_until([&] { return !answer.is_null(); }));
  EXPECT_EQ(answer["available"], false);
  EXPECT_EQ(answer["reason"], "the player process could not start in its sandbox");
  EXPECT_FALSE(host_->running());
  // A load then fails at once, for its own number, and shows nothing.
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  // Asserted without spinning: the host has learned that the player is unavailable and emits the
  // error within load itself.
  ASSERT_TRUE(has(n, "error"));
  EXPECT_EQ(of(n, "error")[0]["error"], "internal");
  EXPECT_FALSE(view_.active);
  EXPECT_FALSE(host_->running());
  // A new host numbers its loads from the beginning again, so m may equal n. The old error would
  // then satisfy the check for the new load.
  events_.clear();
  // Disabled by the setting: says why, starts nothing.
  PlayerOptions off;
  off.disabled_reason = "disabled by VELMORA_PLAYER=web";
  make(off);
  answer = nullptr;
  host_->available([&](const Json& a) { answer = a; });
  // The answer is there without running the loop, since the reason is known from the options and
  // no process has to be asked.
  EXPECT_EQ(answer["available"], false);
  EXPECT_EQ(answer["reason"], "disabled by VELMORA_PLAYER=web");
  std::uint64_t m = host_->load(request(server_.url("/index.m3u8")));
  EXPECT_FALSE(host_->running());
  ASSERT_TRUE(has(m, "error"));
  EXPECT_FALSE(view_.active);
  EXPECT_FALSE(host_->running());
}

// A page about to play asks first; a player that went idle meanwhile starts
// again on that question, so the load after it finds the process there.
TEST_F(PlayerHostTest, AskingAgainStartsAPlayerThatWentIdle) {
  PlayerOptions o;
  // Short enough for the test to see the process end by itself, with no load ever given to it.
  o.idle = std::chrono::milliseconds(300);
  make(o);
  Json answer;
  host_->available([&](const Json& a) { answer = a; });
  ASSERT_TRUE(spin_until([&] { return !answer.is_null(); }));
  ASSERT_EQ(answer["available"], true) << answer.dump();
  ASSERT_TRUE(spin_until([&] { return !host_->running(); })) << "the idle player did not end";
  answer = nullptr;
  host_->available([&](const Json& a) { answer = a; });
  EXPECT_EQ(answer["available"], true);  // known: answered at once
  EXPECT_TRUE(host_->running());
  ASSERT_TRUE(spin_until([&] { return !host_->running(); })) << "the warmed player did not end when idle";
  // And the load after a warm-up plays.
  host_->available([](const Json&) {});
  // The loop has not run since the question above, so this load arrives while the process is still
  // starting and has to wait for it.
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  EXPECT_TRUE(spin_until([&] { return has(n, "playing"); })) << Json(events_).dump();
}

// A sound server of the test's own: PulseAudio with a null sink and its
// native socket in a temporary runtime folder. No anonymous access: the
// player is let in as a desktop's server lets its user's programs in, by
// the credentials of the socket (its cookie file is out of its reach).
TEST_F(PlayerHostTest, SoundReachesTheSoundServerFromTheSandbox) {
  if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/pactl", X_OK) != 0)
    GTEST_SKIP() << "pulseaudio and pactl are not installed";
  fs::path runtime = fs::temp_directory_path() / ("velmora-pulse-" + std::to_string(getpid()));
  fs::create_directories(runtime / "pulse");
  chmod(runtime.c_str(), 0700);
  fs::path config = runtime / "default.pa";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server reads it. The null sink takes sound without any device.
  std::ofstream(config) << "load-module module-null-sink sink_name=test\n"
                           "load-module module-native-protocol-unix socket=" << (runtime / "pulse" / "native").string()
                        << "\n";
  // Put before the command, these variables apply to the server alone and keep it away from the
  // runtime folder and settings of the user running the test.
  std::string env = "XDG_RUNTIME_DIR='" + runtime.string() + "' HOME='" + runtime.string() + "' PULSE_RUNTIME_PATH='" +
                    (runtime / "pulse").string() + "' ";
  // Daemonizing lets the command return so the test can go on, and an exit idle time of -1 keeps
  // the server up while nothing is connected.
  std::string start = env + "pulseaudio --system=false -n -F '" + config.string() +
                      "' --exit-idle-time=-1 --daemonize=yes --use-pid-file=no --log-target=stderr 2>/dev/null";
  fs::path socket = runtime / "pulse" / "native";
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the pointer from getenv may no longer be good after the setenv below.
  std::string saved = old ? old : "";
  // The server, the environment and the folder go also when an assertion ends the test early.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    // The player goes before the server and the folder it uses. This runs when the test body is
    // left, before the fixture destroys the host.
    if (host_) host_->stop();
    if (saved.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    std::system(("PULSE_SERVER='unix:" + socket.string() + "' pactl exit 2>/dev/null").c_str());
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
  }};
  ASSERT_EQ(std::system(start.c_str()), 0);
  ASSERT_TRUE(spin_until([&] { return fs::exists(socket); }, 10s));
  // Has to come before make, since the plan for the sandbox takes the runtime folder and the sound
  // socket from the environment.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("PULSE_SERVER");
  PlayerOptions o;
  o.client_name = "velmora-sound-test";
  make(o);
  std::uint64_t n = host_->load(request(server_.url("/index.m3u8")));
  ASSERT_TRUE(spin_until([&] { return has(n, "playing"); }));
  std::string list;
  // The result is kept and checked only at the end, so the part about the hidden picture runs even
  // if no sound was seen. The player may connect some time after playing is reported, hence the
  // repeated listing.
  bool heard = spin_until([&] {
    std::string cmd = "PULSE_SERVER='unix:" + socket.string() + "' pactl list sink-inputs 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // Emptied each time, so the failure message shows the latest listing only. If popen fails the
    // list stays empty and the next round tries again.
    list.clear();
    char buf[4096];
    for (size_t k; p && (k = fread(buf, 1, sizeof(buf), p)) > 0;) list.append(buf, k);
    if (p) pclose(p);
    return list.find("velmora-sound-test") != std::string::npos;
  }, 10s);
  // Minimized with sound playing: nothing is drawn, the sound goes on, and
  // the picture comes back when it is seen.
  view_.on_size(0, 0);
  spin_for(300ms);
  int frames = view_.frames;
  spin_for(700ms);
  EXPECT_LE(view_.frames, frames + 1);
  EXPECT_FALSE(has(n, "error"));
  EXPECT_FALSE(has(n, "ended"));
  view_.on_size(320, 180);
  EXPECT_TRUE(spin_until([&] { return view_.frames > frames + 3; }));
  EXPECT_FALSE(has(n, "error"));
  EXPECT_TRUE(heard) << list;
}

// The runtime a plugin sees, reduced to what the tests need: emitted events are recorded, and the
// callbacks for a document going away are kept so that a test can run them itself.
struct PageRuntime : Runtime {
  Resources r;
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<std::function<void()>> gone;
  void emit(const std::string& event, const Json& payload) override { emitted.emplace_back(event, payload); }
  void on_document_gone(std::function<void()> fn) override { gone.push_back(std::move(fn)); }
  void add_user_script(std::string) override {}
  void quit() override {}
  Resources& resources() override { return r; }
};

struct DocumentSink : PageSink {
  // The number of the document on screen. Tests raise it to act as a navigation; a call made under
  // a lower number then comes from a page that has gone.
  std::uint64_t now = 1;
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_channel(std::uint64_t, const Json&) override {}
  std::uint64_t document() const override { return now; }
};

// Drives the player through the router, as a page's commands would, and not by calling the host.
// The fixture's own host stays empty here, since the plugin makes its host and view itself; view
// is only a borrowed pointer to the latter.
class PlayerServiceTest : public PlayerHostTest {
 protected:
  void SetUp() override {
    PlayerHostTest::SetUp();
    // A skip in the base class returns from the base's SetUp only, so it has to be asked about
    // here or the plugin would be set up regardless.
    if (IsSkipped()) return;
    PlayerOptions o;
    o.program = VELMORA_PROGRAM;
    o.client_name = "velmora-test";
    o.log_prefix = "player-test";
    Plugin plugin = player_plugin(o, [this] {
      auto v = std::make_unique<RecordingView>();
      // The plugin takes ownership of the view. The raw pointer kept here is good only as long as
      // the plugin holds on to it.
      view = v.get();
      return v;
    });
    // No objection to any command, so what the tests see refused is refused by the player's own
    // checks.
    router.set_authorizer([](const Caller&, std::string_view, std::string_view, const Json&) { return std::nullopt; });
    router.set_sink(slot);
    plugin.init(router, runtime);
  }
  // Sends one command and spins until its answer comes; an answer given at once returns without
  // running the loop. Without from, the call counts as coming from the document now on screen.
  // Silence up to the limit becomes an error result, so callers need only look at ok().
  Result<Json> call(const std::string& command, Json args, std::optional<std::uint64_t> from = std::nullopt) {
    std::optional<Result<Json>> out;
    router.dispatch(Caller{"main", true, from.value_or(page.now)}, "plugin:player|" + command, args,
                    Responder([&](const Result<Json>& r) { out = r; }));
    spin_until([&] { return out.has_value(); });
    return out ? *out : Result<Json>(Error::failed("no answer"));
  }
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : runtime.emitted)
      if (name == "player://event" && payload["kind"] == kind) out.push_back(payload);
    return out;
  }
  DocumentSink page;
  // Points to the pointer to page, so page has to be declared before it.
  std::shared_ptr<PageSink*> slot = std::make_shared<PageSink*>(&page);
  Router router;
  PageRuntime runtime;
  RecordingView* view = nullptr;
};

TEST_F(PlayerServiceTest, WrongArgumentsAreRefusedAsSuch) {
  // Each row breaks one rule: an address that is not http, a line break inside a header value, a
  // missing or wrongly typed field, a number out of range. The numbers sit in rows of their own,
  // so a failure names the rule.
  struct Row {
    const char* command;
    Json args;
  } rows[] = {
      {"load", {{"url", "file:///etc/passwd"}}},
      {"load", {{"url", "https://a/"}, {"headers", {{"Referer", "a\r\nX: y"}}}}},
      {"load", Json::array()},
      {"play", Json::object()},
      {"pause", {{"load", "1"}}},
      {"seek", {{"load", 1}}},
      {"seek", {{"load", 1}, {"position", -5}}},
      {"set_volume", {{"volume", 2}}},
      {"set_speed", {{"speed", 0}}},
      {"select_variant", {{"load", 1}, {"variant", "high"}}},
      {"set_picture_in_picture", {{"enabled", "yes"}}},
  };
  for (const Row& r : rows) {
    auto answer = call(r.command, r.args);
    ASSERT_FALSE(answer.ok()) << r.command << " " << r.args.dump();
    EXPECT_EQ(answer.error().kind, ErrorKind::InvalidArguments) << r.command << " " << r.args.dump();
    // Refused alike from a document that is gone.
    auto stale = call(r.command, r.args, page.now - 1);
    EXPECT_FALSE(stale.ok()) << r.command;
  }
  // Shows that no row got as far as starting a load, which would have emitted events.
  EXPECT_TRUE(runtime.emitted.empty());
}

TEST_F(PlayerServiceTest, PlaysForTheDocumentOnScreenAndStopsWhenItGoes) {
  auto available = call("available", Json::object());
  ASSERT_TRUE(available.ok());
  EXPECT_EQ((*available)["available"], true) << available->dump();
  EXPECT_EQ((*available)["pictureInPicture"], true);
  ASSERT_NE(view, nullptr);
  view->on_size(320, 180);
  // A load from the document before this one starts nothing.
  page.now = 2;
  // Sent as document 1 while 2 is on screen. The answer is a success holding null and not an
  // error, so no load number exists for the page that left.
  auto stale = call("load", {{"url", server_.url("/index.m3u8")}}, 1);
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->is_null());
  auto loaded = call("load", {{"url", server_.url("/index.m3u8")}, {"start", 2}, {"paused", true}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  std::uint64_t n = (*loaded)["load"];
  // A load that starts paused reports playing as well, so this event does not by itself mean that
  // time is running.
  ASSERT_TRUE(spin_until([&] { return !events("playing").empty(); }));
  EXPECT_EQ(events("playing")[0]["load"], n);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->active);
  EXPECT_TRUE(view->showing);
  // Started paused at 2 s: paused, and the position there.
  ASSERT_TRUE(spin_until([&] { return !events("position").empty(); }));
  EXPECT_NEAR(events("position").back()["position"].get<double>(), 2.0, 0.1);
  ASSERT_FALSE(events("paused").empty());
  EXPECT_EQ(events("paused").back()["paused"], true);
  ASSERT_TRUE(call("set_picture_in_picture", {{"enabled", true}}).ok());
  ASSERT_FALSE(events("picture-in-picture").empty());
  EXPECT_EQ(events("picture-in-picture").back()["enabled"], true);
  // The page goes (a reload): the player stops and the picture goes, and
  // the next page hears nothing of it.
  page.now = 3;
  // Counted before the callbacks run, so even an event emitted by the stop itself would be noticed
  // at the end.
  std::size_t sent = runtime.emitted.size();
  for (auto& fn : runtime.gone) fn();
  EXPECT_FALSE(view->active);
  EXPECT_FALSE(view->showing);
  spin_for(300ms);
  EXPECT_EQ(runtime.emitted.size(), sent);
}

}  // namespace
}  // namespace shell
