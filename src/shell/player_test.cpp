/*
 * Tests the points where the player takes in data from elsewhere: command arguments from the page,
 * reports from the player process, and messages on the channel between process and host. It also
 * covers the gate that thins out position reports and the command line that builds the sandbox.
 * Two tables drive parameterised tests, one row per case, and the remaining tests stand alone. The
 * channel tests use a real socket pair inside the test process, and the sandbox test only inspects
 * the argument list, so no player is started.
 */
#include "player.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "player_channel.h"
#include "player_host.h"

namespace shell {
namespace {

// One row of the load table: the arguments as the page would send them, and whether they must be
// accepted. The name labels failures and also becomes part of the test's name.
struct LoadCase {
  const char* name;
  Json args;
  bool ok;
};

class LoadArgs : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadArgs, AreCheckedBeforeAnythingReachesThePlayer) {
  const LoadCase& c = GetParam();
  auto r = parse_load_request(c.args);
  EXPECT_EQ(r.ok(), c.ok) << c.name;
  if (!r.ok()) {
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArguments);
  }
}

// Makes n headers with distinct names, X-H0 up to X-H(n-1). Equal names would collapse into one
// key of the JSON object, and the count checks at 16 and 17 would then test nothing.
Json headers_of(std::size_t n) {
  Json h = Json::object();
  for (std::size_t i = 0; i < n; ++i) h["X-H" + std::to_string(i)] = "v";
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadArgs,
    ::testing::Values(
        LoadCase{"https", {{"url", "https://cdn.example/a.m3u8"}}, true},
        LoadCase{"http with all", {{"url", "http://127.0.0.1:8080/a.m3u8"}, {"headers", {{"Referer", "https://x/"}}},
                                   {"start", 12.5}, {"paused", true}, {"volume", 0.5}, {"speed", 2}}, true},
        LoadCase{"upper-case scheme", {{"url", "HTTPS://cdn.example/a"}}, true},
        LoadCase{"file", {{"url", "file:///etc/passwd"}}, false},
        LoadCase{"data", {{"url", "data:application/x-mpegurl,#EXTM3U"}}, false},
        LoadCase{"concat", {{"url", "concat:http://a/|http://b/"}}, false},
        LoadCase{"no host", {{"url", "https:///a"}}, false},
        LoadCase{"space", {{"url", "https://a/b c"}}, false},
        LoadCase{"newline", {{"url", "https://a/b\nc"}}, false},
        LoadCase{"url too long", {{"url", "https://a/" + std::string(kMaxPlayerUrl, 'a')}}, false},
        LoadCase{"not a string", {{"url", 5}}, false},
        LoadCase{"missing", Json::object(), false},
        LoadCase{"16 headers", {{"url", "https://a/"}, {"headers", headers_of(16)}}, true},
        LoadCase{"17 headers", {{"url", "https://a/"}, {"headers", headers_of(17)}}, false},
        LoadCase{"CR LF in a value", {{"url", "https://a/"}, {"headers", {{"Referer", "x\r\nCookie: y"}}}}, false},
        LoadCase{"LF in a value", {{"url", "https://a/"}, {"headers", {{"Referer", "x\ny"}}}}, false},
        LoadCase{"colon in a name", {{"url", "https://a/"}, {"headers", {{"A: b", "c"}}}}, false},
        LoadCase{"empty name", {{"url", "https://a/"}, {"headers", {{"", "c"}}}}, false},
        LoadCase{"value at the bound", {{"url", "https://a/"}, {"headers", {{"X", std::string(1024, 'v')}}}}, true},
        LoadCase{"value over the bound", {{"url", "https://a/"}, {"headers", {{"X", std::string(1025, 'v')}}}}, false},
        LoadCase{"value not a string", {{"url", "https://a/"}, {"headers", {{"X", 1}}}}, false},
        LoadCase{"negative start", {{"url", "https://a/"}, {"start", -1}}, false},
        LoadCase{"volume over 1", {{"url", "https://a/"}, {"volume", 1.01}}, false},
        LoadCase{"speed under", {{"url", "https://a/"}, {"speed", 0.2}}, false},
        LoadCase{"speed over", {{"url", "https://a/"}, {"speed", 4.5}}, false},
        LoadCase{"paused not a flag", {{"url", "https://a/"}, {"paused", "yes"}}, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores here, so "16 headers" becomes
      // "16_headers". Names must still differ after this replacement, or the suite fails to
      // register. The cast matters because isalnum is undefined for negative char values.
      std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return n;
    });

TEST(PlayerArgs, LoadNumbersVariantsAndBoundedNumbers) {
  EXPECT_EQ(*parse_load_number({{"load", 7}}, "play"), 7u);
  for (const Json& bad : {Json{{"load", -1}}, Json{{"load", 1.5}}, Json{{"load", "1"}}, Json::object()})
    EXPECT_FALSE(parse_load_number(bad, "play").ok()) << bad.dump();
  // Two layers: the outer result says whether the argument was valid, the inner optional whether a
  // variant was chosen. Null gives a valid result with an empty optional, 3 needs two dereferences
  // to reach, and a missing key fails in the outer layer.
  EXPECT_FALSE(parse_variant({{"variant", nullptr}})->has_value());
  EXPECT_EQ(**parse_variant({{"variant", 3}}), 3);
  EXPECT_FALSE(parse_variant({{"variant", -3}}).ok());
  EXPECT_FALSE(parse_variant(Json::object()).ok());
  EXPECT_FALSE(parse_bounded_number({{"position", -0.1}}, "position", 0, kMaxPlayerSeconds, "seek").ok());
  EXPECT_FALSE(parse_bounded_number({{"position", nullptr}}, "position", 0, kMaxPlayerSeconds, "seek").ok());
  EXPECT_DOUBLE_EQ(*parse_bounded_number({{"position", 61}}, "position", 0, kMaxPlayerSeconds, "seek"), 61);
}

struct EventCase {
  const char* name;
  Json message;
  bool ok;
};

class PlayerReports : public ::testing::TestWithParam<EventCase> {};

// Accepted messages make the whole trip, from parse_player_event to player_event_payload, and must
// keep their kind and load. An accepted row therefore needs both keys.
TEST_P(PlayerReports, AreReadAsUntrusted) {
  const EventCase& c = GetParam();
  auto e = parse_player_event(c.message);
  ASSERT_EQ(e.ok(), c.ok) << c.name;
  if (!e.ok()) return;
  // What reaches the page is rebuilt from the checked fields: nothing else
  // the process put into its message passes.
  Json page = player_event_payload(*e);
  EXPECT_FALSE(page.contains("ev"));
  EXPECT_FALSE(page.contains("extra"));
  EXPECT_EQ(page["kind"], c.message["kind"]);
  EXPECT_EQ(page["load"], c.message["load"]);
}

// The parameters are Json rather than typed values so that a row can put a wrong type in any
// field, such as the number 5 for a name.
Json variant(Json id, Json height, Json bitrate, Json name) {
  return {{"id", id}, {"height", height}, {"bitrate", bitrate}, {"name", name}};
}

// The first row carries an "extra" key and is accepted, which gives the check that unknown keys
// are dropped something to catch. "crashed" is refused from the process because that error is the
// host's to report. The text of 513 bytes and the list of 65 variants are both refused for length.
INSTANTIATE_TEST_SUITE_P(
    Table, PlayerReports,
    ::testing::Values(
        EventCase{"position", {{"load", 1}, {"kind", "position"}, {"position", 3.5}, {"buffered", 9}, {"extra", 1}}, true},
        EventCase{"position NaN-free", {{"load", 1}, {"kind", "position"}, {"position", -1}, {"buffered", 9}}, false},
        EventCase{"position no buffered", {{"load", 1}, {"kind", "position"}, {"position", 1}}, false},
        EventCase{"duration", {{"load", 2}, {"kind", "duration"}, {"duration", 1440}}, true},
        EventCase{"duration too long", {{"load", 2}, {"kind", "duration"}, {"duration", 1e12}}, false},
        EventCase{"paused", {{"load", 2}, {"kind", "paused"}, {"paused", true}}, true},
        EventCase{"paused not a flag", {{"load", 2}, {"kind", "paused"}, {"paused", 1}}, false},
        EventCase{"waiting", {{"load", 2}, {"kind", "waiting"}, {"waiting", false}}, true},
        EventCase{"seeking", {{"load", 2}, {"kind", "seeking"}, {"seeking", true}}, true},
        EventCase{"playing", {{"load", 2}, {"kind", "playing"}}, true},
        EventCase{"ended", {{"load", 2}, {"kind", "ended"}}, true},
        EventCase{"no load", {{"kind", "ended"}}, false},
        EventCase{"negative load", {{"load", -2}, {"kind", "ended"}}, false},
        EventCase{"unknown kind", {{"load", 2}, {"kind", "eval"}}, false},
        EventCase{"error", {{"load", 2}, {"kind", "error"}, {"error", "network"}, {"text", "404"}}, true},
        EventCase{"error crashed is the host's", {{"load", 2}, {"kind", "error"}, {"error", "crashed"}, {"text", ""}}, false},
        EventCase{"error text too long", {{"load", 2}, {"kind", "error"}, {"error", "media"}, {"text", std::string(513, 'x')}}, false},
        EventCase{"variants", {{"load", 2}, {"kind", "variants"}, {"variants", {variant(1, 720, 2000000, "720p")}}, {"current", nullptr}}, true},
        EventCase{"variant with a bad id", {{"load", 2}, {"kind", "variants"}, {"variants", {variant(-1, 720, 1, "x")}}}, false},
        EventCase{"variant name not text", {{"load", 2}, {"kind", "variants"}, {"variants", {variant(1, 720, 1, 5)}}}, false},
        EventCase{"variant list too long", {{"load", 2}, {"kind", "variants"}, {"variants", Json(std::vector<Json>(65, variant(1, 1, 1, "a")))}}, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return n;
    });

TEST(PositionGate, SendsAtMostFourASecondAndTheLatestHeldOne) {
  using namespace std::chrono;
  PositionGate gate;
  auto t0 = steady_clock::now();
  PlayerEvent e{};
  e.kind = PlayerEvent::Kind::Position;
  int sent = 0;
  // A report every 40 ms (25 frames a second) for two seconds.
  for (int i = 0; i < 50; ++i) {
    // The position doubles as a serial number, so the report that comes out at the end can be
    // recognised.
    e.number = i * 0.04;
    auto now = t0 + milliseconds(40 * i);
    // A held report gets its chance before the new one is offered, and both ways out count as a
    // send.
    if (auto due = gate.take_due(now)) ++sent;
    if (gate.offer(e, now, false)) ++sent;
  }
  // Four a second over two seconds makes about 8. Reports come on 40 ms steps, so a 250 ms wait
  // really ends at 280 ms; the range of 7 to 9 leaves room for that.
  EXPECT_GE(sent, 7);
  EXPECT_LE(sent, 9);
  // The last report is held, not lost, and comes out once its time is due.
  ASSERT_TRUE(gate.due().has_value());
  // due() is the exact moment of release: one millisecond earlier gives nothing. What comes out
  // then is report 49, at 1.96 seconds, so newer reports replace the held one instead of queueing
  // behind it.
  EXPECT_FALSE(gate.take_due(*gate.due() - milliseconds(1)).has_value());
  auto held = gate.take_due(*gate.due());
  ASSERT_TRUE(held.has_value());
  EXPECT_DOUBLE_EQ(held->number, 49 * 0.04);
  // A forced one (after a seek or a pause) goes at once.
  EXPECT_TRUE(gate.offer(e, t0 + milliseconds(2001), true));
  // Only a millisecond after the last forced one, so forcing skips the interval altogether.
  EXPECT_TRUE(gate.offer(e, t0 + milliseconds(2002), true));
}

TEST(PlayerChannel, MessagesOverTheBoundsBreakTheChannel) {
  UniqueFd a, b;
  ASSERT_TRUE(channel_pair(a, b));
  ChannelMessage m;
  std::string why;
  // Reading with nothing sent must return at once; a blocking read would hang the test here.
  EXPECT_EQ(channel_read(b.get(), m, why), ReadStatus::Empty);
  // At the bound: passes. One byte over: refused by the sender and, sent
  // raw, broken for the reader. {"a":"…"} is 8 bytes besides the text.
  Json at = {{"a", std::string(kMaxChannelMessage - 8, 'x')}};
  ASSERT_EQ(at.dump().size(), kMaxChannelMessage);
  ASSERT_EQ(channel_send(a.get(), at), SendStatus::Sent);
  ASSERT_EQ(channel_read(b.get(), m, why), ReadStatus::Message);
  EXPECT_EQ(m.body["a"].get<std::string>().size(), kMaxChannelMessage - 8);
  // One more byte of text than before: kMaxChannelMessage - 7 plus the 8 around it is one over the
  // limit.
  at["a"] = std::string(kMaxChannelMessage - 7, 'x');
  EXPECT_EQ(channel_send(a.get(), at), SendStatus::Broken);
  std::string raw(kMaxChannelMessage + 1, ' ');
  ASSERT_GT(::send(a.get(), raw.data(), raw.size(), 0), 0);
  EXPECT_EQ(channel_read(b.get(), m, why), ReadStatus::Broken);
  // Each of these must be refused: an array at the top level, plain text, a raw NUL inside a
  // string, and arrays nested 20 deep. The NUL case passes its length of 9, since the constructor
  // would otherwise stop at the NUL and test a shorter text.
  for (std::string text : {std::string("[1]"), std::string("not json"), std::string("{\"a\":\"\0\"}", 9),
                           std::string(20, '[') + std::string(20, ']')}) {
    ASSERT_GT(::send(a.get(), text.data(), text.size(), 0), 0);
    EXPECT_EQ(channel_read(b.get(), m, why), ReadStatus::Broken) << text;
  }
  // Closing the peer must read as Closed, distinct from the Empty of a quiet channel.
  a.reset();
  EXPECT_EQ(channel_read(b.get(), m, why), ReadStatus::Closed);
}

TEST(PlayerChannel, CarriesOneDescriptorAndRefusesTwo) {
  UniqueFd a, b;
  ASSERT_TRUE(channel_pair(a, b));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ASSERT_EQ(channel_send(a.get(), {{"ev", "frames"}}, r.get()), SendStatus::Sent);
  ChannelMessage m;
  std::string why;
  ASSERT_EQ(channel_read(b.get(), m, why), ReadStatus::Message);
  ASSERT_TRUE(m.fd);
  // Written before the read below, which would block on an empty pipe. The byte arriving through
  // m.fd proves that the received descriptor refers to the same pipe as r.
  ASSERT_EQ(write(w.get(), "z", 1), 1);
  char c = 0;
  EXPECT_EQ(read(m.fd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
  // Two descriptors with one message, sent by hand.
  std::string text = "{}";
  iovec iov{text.data(), text.size()};
  // CMSG_SPACE counts the padding after the data and sizes the buffer, while cmsg_len below takes
  // CMSG_LEN, which leaves that padding out. The alignment lets the buffer be accessed as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(2 * sizeof(int));
  // Passing descriptors duplicates them, so r is still open after the first message, and both r
  // and w stay owned here.
  int two[2] = {r.get(), w.get()};
  std::memcpy(CMSG_DATA(cm), two, sizeof(two));
  ASSERT_GT(sendmsg(a.get(), &msg, 0), 0);
  // The body is a valid JSON object, so it is the second descriptor that breaks the channel.
  EXPECT_EQ(channel_read(b.get(), m, why), ReadStatus::Broken);
}

TEST(PlayerSandbox, HoldsNothingOfTheUsers) {
  SandboxPlan p;
  p.bwrap = "/usr/bin/bwrap";
  p.program = "/home/someone/bin/velmora";
  p.runtime_dir = "/run/user/1000";
  p.pulse_socket = "/run/user/1000/pulse/native";
  p.alsa = true;
  auto argv = sandbox_argv(p, 3);
  // Finds the words as an unbroken run, so a flag must be followed directly by its own operands in
  // the right order.
  auto has = [&](std::initializer_list<const char*> seq) {
    std::vector<std::string> want(seq.begin(), seq.end());
    return std::search(argv.begin(), argv.end(), want.begin(), want.end()) != argv.end();
  };
  EXPECT_TRUE(has({"--unshare-all", "--share-net"}));
  EXPECT_TRUE(has({"--die-with-parent"}));
  EXPECT_TRUE(has({"--cap-drop", "ALL"}));
  EXPECT_TRUE(has({"--clearenv"}));
  EXPECT_TRUE(has({"--tmpfs", "/tmp"}));
  EXPECT_TRUE(has({"--ro-bind", "/home/someone/bin/velmora", "/home/someone/bin/velmora"}));
  EXPECT_TRUE(has({"--bind", "/run/user/1000/pulse/native", "/run/player/pulse-native"}));
  EXPECT_TRUE(has({"--dev-bind", "/dev/snd", "/dev/snd"}));
  // Sound was asked for with alsa, but the graphics devices stay out; rendering is done in
  // software.
  EXPECT_FALSE(has({"--dev-bind", "/dev/dri", "/dev/dri"}));
  EXPECT_TRUE(has({"--", "/home/someone/bin/velmora", "--player-process", "3"}));
  // Nothing under the home or the runtime folder but the two files above,
  // and no bind of a whole system folder that holds users' files.
  for (std::size_t i = 0; i + 2 < argv.size(); ++i) {
    // Matches --bind, --ro-bind and --dev-bind alike. Each takes a source and then a destination,
    // so the source is the next word, and the loop stops two short of the end to keep both in
    // range.
    if (argv[i].find("bind") == std::string::npos) continue;
    const std::string& src = argv[i + 1];
    if (src.rfind("/home", 0) == 0) EXPECT_EQ(src, p.program);
    if (src.rfind("/run/user", 0) == 0) EXPECT_EQ(src, p.pulse_socket);
    // Compares whole paths, so /dev/snd is allowed while /dev itself is not.
    for (const char* never : {"/", "/home", "/root", "/run", "/var", "/etc", "/tmp", "/dev"}) EXPECT_NE(src, never);
  }
  // Installed under /usr, the program is already there.
  p.program = "/usr/bin/velmora";
  p.pulse_socket.clear();
  auto installed = sandbox_argv(p, 3);
  // The single occurrence is the command to run after "--". A bind of the program would add its
  // path twice more, as source and destination.
  EXPECT_EQ(std::count(installed.begin(), installed.end(), "/usr/bin/velmora"), 1);
  // With no PulseAudio socket in the plan, the variable naming the server must not be set either.
  EXPECT_EQ(std::count(installed.begin(), installed.end(), "PULSE_SERVER"), 0);
}

}  // namespace
}  // namespace shell
