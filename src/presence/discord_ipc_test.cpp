/*
 * Tests the IPC client against live Unix sockets: peers that act as Discord listen under a
 * per-process folder, the client connects through the candidate paths, and the bytes it wrote are
 * split back into frames and compared. The payload, framing and UUID helpers are also checked
 * directly, with no socket. Tests steer the candidate paths through the shared map g_env, which
 * has to be set before connect() or socket_candidates() runs. A peer must exist before the client
 * connects, because its constructor is what binds and listens. The thread-based peers record on
 * their own thread, so tests poll for late bytes up to a limit.
 */
#include "presence/discord_ipc.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::discord {
namespace {

namespace fs = std::filesystem;
using shell::Json;

// Its 19 digits fix the handshake size: the JSON around them makes 41 bytes and the header adds 8,
// giving the 49 that both thread-based peers wait for. An id of another length would need those
// numbers changed too.
const std::string kAppId = "1317456829043417130";

// Global because EnvLookup is a plain function pointer, so a lookup cannot carry a map of its own.
std::map<std::string, std::string> g_env;
// The returned pointer refers to the string inside the map and lasts only until that entry is
// changed or removed. An absent name gives null, as getenv does.
const char* fake_env(const char* k) {
  auto it = g_env.find(k);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

// A Discord stand-in: accepts one connection, answers the handshake with
// `reply` (raw bytes), and records every byte it receives.
class FakeDiscord {
 public:
  // `per_byte`: a peer that trickles its reply, one byte at a time.
  FakeDiscord(const std::string& path, std::string reply, std::chrono::milliseconds per_byte = {})
      : reply_(std::move(reply)), per_byte_(per_byte) {
    // Candidates such as snap.discord/discord-ipc-0 lie in a subfolder, and bind() does not create
    // folders.
    fs::create_directories(fs::path(path).parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte stays zero from the initialiser, so the path is terminated even when it fills
    // the field.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::listen(listener_, 4);
    // Started last: the socket is already listening, so a client may connect as soon as the
    // constructor returns and wait in the backlog until the thread accepts it.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread sees stop_ after a poll timeout of at most 20 ms, or between two bytes of a
  // trickled reply. It is joined before the listener closes because it still polls that
  // descriptor.
  ~FakeDiscord() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string received() {
    std::lock_guard g(m_);
    return bytes_;
  }
  bool connected() const { return accepted_; }
  // Discord quits: the connection goes away.
  void hang_up() {
    // The flag works in both directions: the test sets it, and serve() clears it after closing the
    // connection. On return the peer's end is therefore really gone. Call it only while a
    // connection is being served, since nothing else clears the flag.
    hang_up_ = true;
    while (hang_up_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static std::string ok_reply() {
    return frame(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})");
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // A poll result of 0 is a timeout, so the loop rechecks stop_ every 20 ms and leaves once a
    // connection is waiting. A peer that no client picks can still be destroyed.
    while (!stop_ && ::poll(&p, 1, 20) == 0) {
    }
    if (stop_) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    accepted_ = true;
    bool answered = false;
    while (!stop_) {
      if (hang_up_) {
        ::close(fd);
        hang_up_ = false;
        return;
      }
      pollfd q{fd, POLLIN, 0};
      // The short timeout lets stop_ and hang_up_ be noticed while the client is silent.
      if (::poll(&q, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        // The lock has its own block because received() below takes the same mutex, which is not
        // recursive.
        std::lock_guard g(m_);
        bytes_.append(buf, static_cast<size_t>(n));
      }
      // 49 bytes is the whole handshake frame. The stream may deliver it in pieces, so the total
      // recorded is tested, not the size of one read. The reply goes out once.
      if (!answered && received().size() >= 49) {
        answered = true;
        // An empty reply sends nothing, which makes a silent peer. MSG_NOSIGNAL turns a write to a
        // departed client into an error instead of a SIGPIPE that would kill the test process.
        if (per_byte_.count() == 0 && !reply_.empty()) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // The ready reply is 68 bytes, so at 40 ms a byte it takes about 2.7 s. Checking stop_
        // here spares the destructor that wait.
        for (size_t i = 0; per_byte_.count() > 0 && i < reply_.size() && !stop_; ++i) {
          ::send(fd, reply_.data() + i, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(per_byte_);
        }
      }
    }
    ::close(fd);
  }

  std::string reply_;
  std::chrono::milliseconds per_byte_;
  int listener_ = -1;
  std::thread thread_;
  // Shared between the test's thread and serve() without the mutex, which guards only bytes_.
  std::atomic<bool> stop_{false}, accepted_{false}, hang_up_{false};
  std::mutex m_;
  std::string bytes_;
};

class DiscordIpcTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and removing the folder first clears what an earlier
  // run with the same id may have left.
  void SetUp() override {
    // Short: Unix socket paths are limited to 107 bytes.
    dir_ = fs::path("/tmp") / ("vdi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With TMPDIR as the only variable set, all 40 candidates fall inside dir_, so a Discord
    // running on the machine is not reached.
    g_env = {{"TMPDIR", dir_.string()}};
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }

  // Splits a byte stream into frames; fails the test on a torn frame.
  static std::vector<std::pair<std::uint32_t, std::string>> frames(const std::string& bytes) {
    // Walks from header to header. For a lone handshake, the length at offset 4 is 41, so i goes
    // from 0 to 49 and the loop ends.
    std::vector<std::pair<std::uint32_t, std::string>> out;
    size_t i = 0;
    while (i < bytes.size()) {
      EXPECT_GE(bytes.size() - i, 8u);
      // Each byte passes through uint8_t because char may be signed: 0xff would otherwise widen to
      // 0xffffffff and spoil the other bytes. Shifting makes the result independent of the host's
      // byte order.
      auto le = [&](size_t o) {
        return std::uint32_t(std::uint8_t(bytes[o])) | std::uint32_t(std::uint8_t(bytes[o + 1])) << 8 |
               std::uint32_t(std::uint8_t(bytes[o + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[o + 3])) << 24;
      };
      std::uint32_t op = le(i), len = le(i + 4);
      EXPECT_GE(bytes.size() - i - 8, len) << "torn frame";
      out.emplace_back(op, bytes.substr(i + 8, len));
      i += 8 + len;
    }
    return out;
  }

  fs::path dir_;
};

TEST(DiscordCandidates, FortyPathsIndexMajorFromTheFirstSetVariable) {
  // All three variables are set so that the result shows which one wins, here XDG_RUNTIME_DIR.
  g_env = {{"TMP", "/t"}, {"TEMP", "/e"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  auto c = socket_candidates(&fake_env);
  // Ten indices times four places. The entry for index i and place k is at 4 * i + k, so c[39] is
  // index 9 in the fourth place.
  ASSERT_EQ(c.size(), 40u);
  EXPECT_EQ(c[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(c[1], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(c[2], "/run/user/1000/snap.discord-canary/discord-ipc-0");
  EXPECT_EQ(c[3], "/run/user/1000/snap.discord/discord-ipc-0");
  EXPECT_EQ(c[4], "/run/user/1000/discord-ipc-1");
  EXPECT_EQ(c[39], "/run/user/1000/snap.discord/discord-ipc-9");

  g_env = {{"TEMP", "/e/"}, {"TMP", "/t"}};
  EXPECT_EQ(socket_candidates(&fake_env)[0], "/t/discord-ipc-0") << "TMP comes before TEMP";
  g_env.clear();
  auto unset = socket_candidates(&fake_env);
  EXPECT_EQ(unset[0], "/tmp/discord-ipc-0") << "never relative to the current folder";
  EXPECT_EQ(unset[5], "/tmp/app/com.discordapp.Discord/discord-ipc-1");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_TRUE(std::all_of(unset.begin(), unset.end(), [](const std::string& p) { return p.rfind("/tmp/", 0) == 0; }));
}

TEST(DiscordFrames, HandshakeIsFortyNineBytes) {
  std::string f = frame(kHandshake, compact(handshake_payload(kAppId)));
  ASSERT_EQ(f.size(), 49u);
  // The length is given explicitly because the literal holds NUL bytes, at which a plain C string
  // would end. 0x29 is 41, the payload size, with the low byte first.
  EXPECT_EQ(f.substr(0, 8), std::string("\x00\x00\x00\x00\x29\x00\x00\x00", 8));
  EXPECT_EQ(f.substr(8), R"({"client_id":"1317456829043417130","v":1})");
}

TEST(DiscordFrames, ActivityPayloadOrderAndUuidShape) {
  // The keys are deliberately out of order, also in the nested assets object, so the expected text
  // proves sorting at both levels.
  Json activity = {{"details", "Смотрит"}, {"state", "1 серия"}, {"assets", {{"large_text", "V"}, {"large_image", "img"}}}};
  EXPECT_EQ(compact(set_activity_payload(activity, 42, "n")),
            R"({"args":{"activity":{"assets":{"large_image":"img","large_text":"V"},"details":"Смотрит","state":"1 серия"},"pid":42},"cmd":"SET_ACTIVITY","nonce":"n"})");
  // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits are the variant
  // 10.
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A set drops duplicates, so 200 entries at the end mean that no two ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(DiscordIpcTest, AllIndexZeroPlacesComeBeforeIndexOne) {
  // These are candidates 3 and 4, next to each other in the list. Had the order gone through all
  // indices of one place first, discord-ipc-1 would have been tried earlier and won.
  FakeDiscord snap(at("snap.discord/discord-ipc-0"), FakeDiscord::ok_reply());
  FakeDiscord one(at("discord-ipc-1"), FakeDiscord::ok_reply());
  auto client = IpcClient::connect(kAppId, &fake_env);
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_EQ((*client)->path(), at("snap.discord/discord-ipc-0"));
  EXPECT_FALSE(one.connected());
  // No waiting is needed here: the peer replies only after recording all 49 bytes, and connect()
  // succeeds only after reading that reply.
  auto f = frames(snap.received());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], std::make_pair(std::uint32_t{0}, std::string(R"({"client_id":"1317456829043417130","v":1})")));
}

TEST_F(DiscordIpcTest, WithNoTemporaryFolderSetASocketInTheCurrentFolderIsNotUsed) {
  FakeDiscord planted(at("discord-ipc-0"), FakeDiscord::ok_reply());
  const fs::path before = fs::current_path();
  // The socket is now reachable as the relative path discord-ipc-0, which is what an empty folder
  // prefix could lead to.
  fs::current_path(dir_);
  g_env.clear();
  auto client = IpcClient::connect(kAppId, &fake_env, std::chrono::milliseconds(300));
  // Restored before the checks, so the process does not stay in a folder that TearDown removes.
  fs::current_path(before);
  // A real Discord may be listening below /tmp on the machine running the tests, so success is
  // allowed as long as the path is there.
  if (client.ok()) EXPECT_EQ((*client)->path().rfind("/tmp/", 0), 0u) << (*client)->path();
  EXPECT_FALSE(planted.connected()) << "a socket left in the folder the program was started from";
}

// A listener of another user at a Discord socket's name: it answers the
// handshake like Discord and tells through a pipe how many bytes reached it.
class ForeignDiscord {
 public:
  ForeignDiscord(const std::string& path, uid_t uid) {
    // The child writes one byte to this pipe once it listens; heard_ carries whatever a client
    // sends it.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(heard_), 0);
    // A separate process, because changing user ids affects the whole process and the test itself
    // has to stay root.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(heard_[0]);
      int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      // Binding and the change of owner happen while the child is still root; the ids are dropped
      // only afterwards, just before listen(). A failed step exits without the ready byte.
      if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      ::chmod(path.c_str(), 0777);
      ::lchown(path.c_str(), uid, uid);
      // The listener's credentials are the ones of whoever calls listen().
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 || ::listen(listener, 4) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      const std::string reply = FakeDiscord::ok_reply();
      // Runs until the destructor kills the child.
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          (void)!::write(heard_[1], buf, static_cast<size_t>(n));
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    }
    ::close(ready[1]);
    ::close(heard_[1]);
    // The parent has closed its own writing end, so a child that exits early gives end of file, a
    // read of 0, and the check fails instead of hanging.
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the other user's listener did not start";
    ::close(ready[0]);
  }
  ~ForeignDiscord() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(heard_[0]);
  }
  // Allows 100 ms for bytes still on their way and leaves them in the pipe. A child that died also
  // counts as heard, since its closed end wakes poll(), so a crash cannot pass for silence.
  bool heard_anything() const {
    pollfd p{heard_[0], POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

 private:
  pid_t pid_ = -1;
  int heard_[2] = {-1, -1};
};

// Takes the first id from 61000 up that has no account, so the listener does not run as an
// existing user.
uid_t unused_uid() {
  for (uid_t uid = 61000;; ++uid)
    if (!::getpwuid(uid)) return uid;
}

TEST_F(DiscordIpcTest, AnotherUsersListenerIsPassedOverWithoutAByte) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = unused_uid();
  {
    // The foreign socket has the earlier index, so the client must meet it and move on before it
    // reaches the user's own.
    ForeignDiscord theirs(at("discord-ipc-0"), other);
    FakeDiscord ours(at("discord-ipc-1"), FakeDiscord::ok_reply());
    auto client = IpcClient::connect(kAppId, &fake_env);
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_EQ((*client)->path(), at("discord-ipc-1")) << "the user's own Discord, after the other user's socket";
    // An activity is sent as well, so the silence checked next covers more than the connect.
    ASSERT_TRUE((*client)->set_activity({{"details", "Смотрит"}}).ok());
    EXPECT_FALSE(theirs.heard_anything()) << "neither the handshake nor the activity reached the other user";
  }
  // The peers are gone but their socket files remain, and bind() fails on a name that exists.
  fs::remove(at("discord-ipc-0"));
  fs::remove(at("discord-ipc-1"));
  ForeignDiscord alone(at("discord-ipc-0"), other);
  // With no other listener in the folder, the refusal itself has to surface as the error, not be
  // lost among the paths that do not exist.
  auto client = IpcClient::connect(kAppId, &fake_env, std::chrono::milliseconds(300));
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().message.find("belongs to another user"), std::string::npos) << client.error().message;
  EXPECT_FALSE(alone.heard_anything());
}

TEST_F(DiscordIpcTest, BadOrMissingHandshakeRepliesFailTheConnection) {
  const std::string ready = FakeDiscord::ok_reply();
  std::string huge = frame(1, "{}");
  // Bytes 4 to 7 are the length field, so only the claimed size changes and the two payload bytes
  // stay.
  huge.replace(4, 4, std::string("\xff\xff\xff\xff", 4));  // claims 4 GiB
  std::string over_cap = frame(1, "{}");
  // Read low byte first, 01 00 01 00 is 0x00010001, or 65537.
  over_cap.replace(4, 4, std::string("\x01\x00\x01\x00", 4));  // 64 KiB + 1
  // says is a piece of the expected error text, which ties a row to its own cause and not just to
  // some failure. In the row that is cut short, 8 header bytes and 4 of 15 payload bytes arrive,
  // so the client waits for the rest until its time is up.
  struct Row {
    const char* label;
    std::string reply;
    std::chrono::milliseconds per_byte;
    const char* says;
  } rows[] = {
      {"length zero", frame(1, ""), {}, "JSON"},
      {"not json", frame(1, "READY"), {}, "JSON"},
      {"not utf-8", frame(1, "\"\xff\""), {}, "UTF-8"},
      // The parser would stop at the NUL and take "{}".
      {"a NUL after sound JSON", frame(1, std::string("{}\0[[[", 5)), {}, "NUL"},
      {"cut short", frame(1, "{\"evt\":\"READY\"}").substr(0, 12), {}, "in time"},
      {"silent", "", {}, "in time"},
      {"claims 4 GiB", huge, {}, "more than 65536"},
      {"claims one byte over the cap", over_cap, {}, "more than 65536"},
      // Each byte well inside the wait, the whole reply far beyond it.
      {"trickles a valid reply", ready, std::chrono::milliseconds(40), "in time"},
  };
  for (const Row& r : rows) {
    // The previous row's peer left its socket file behind, and binding to it again would fail.
    fs::remove(at("discord-ipc-0"));
    FakeDiscord peer(at("discord-ipc-0"), r.reply, r.per_byte);
    auto started = std::chrono::steady_clock::now();
    auto client = IpcClient::connect(kAppId, &fake_env, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(client.ok()) << r.label;
    EXPECT_NE(client.error().message.find(r.says), std::string::npos) << r.label << ": " << client.error().message;
    // Well above the 300 ms wait to allow for a slow machine, yet below the 2.7 s that the
    // trickled reply takes, so a wait restarted by each byte would show.
    EXPECT_LT(took, std::chrono::seconds(2)) << r.label;
  }
  // A JSON value of any kind is enough, up to the cap.
  fs::remove(at("discord-ipc-0"));
  // Opcode 7 and an empty array: neither the reply's opcode nor its content has to look like a
  // ready event.
  FakeDiscord peer(at("discord-ipc-0"), frame(7, "[]"));
  EXPECT_TRUE(IpcClient::connect(kAppId, &fake_env).ok());
  // The two quotes take the remaining 2 bytes, so the payload is exactly 65536, one less than the
  // refused length above.
  std::string at_cap = "\"" + std::string(IpcClient::kMaxReply - 2, 'x') + "\"";
  fs::remove(at("discord-ipc-0"));
  FakeDiscord big(at("discord-ipc-0"), frame(1, at_cap));
  EXPECT_TRUE(IpcClient::connect(kAppId, &fake_env).ok()) << "a reply of exactly 64 KiB is read";
}

TEST_F(DiscordIpcTest, UpdatesSendCompleteFramesInOrderWithFreshNonces) {
  FakeDiscord peer(at("discord-ipc-0"), FakeDiscord::ok_reply());
  auto client = IpcClient::connect(kAppId, &fake_env);
  ASSERT_TRUE(client.ok());
  DiscordRPC rpc(std::move(client).value(), "Velmora");
  ASSERT_TRUE(rpc.update("Смотрит Атака титанов в 4К", "7 серия (AniDUB)", "eeiw_dgmjo_lvw").ok());
  ASSERT_TRUE(rpc.update("", "", "eeiw_dgmjo_lvw").ok());
  std::vector<std::pair<std::uint32_t, std::string>> f;
  // An update can return while its bytes are still in the socket, so the peer gets up to 200 times
  // 5 ms to record them. The three frames are the handshake and the two updates.
  for (int i = 0; i < 200 && f.size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f = frames(peer.received());
  }
  ASSERT_EQ(f.size(), 3u);
  Json first = Json::parse(f[1].second), second = Json::parse(f[2].second);
  EXPECT_EQ(f[1].first, 1u);
  EXPECT_EQ(first["args"]["activity"]["details"], "Смотрит Атака титанов в 4К");
  EXPECT_EQ(first["args"]["activity"]["assets"], (Json{{"large_image", "eeiw_dgmjo_lvw"}, {"large_text", "Velmora"}}));
  EXPECT_EQ(first["args"]["pid"], ::getpid());
  EXPECT_EQ(second["args"]["activity"]["details"], "") << "empty texts are sent, not left out";
  EXPECT_EQ(second["args"]["activity"]["state"], "");
  EXPECT_NE(first["nonce"], second["nonce"]);
  // Writing the parsed value out again gives identical text only if the original had no extra
  // spaces and its keys were already sorted.
  EXPECT_EQ(f[1].second, compact(first)) << "what is on the wire is the compact, sorted form";
  // The headers were read as byte counts (the frames split cleanly above),
  // and this payload has fewer characters than bytes: Cyrillic takes two.
  auto chars = std::count_if(f[1].second.begin(), f[1].second.end(), [](char c) { return (c & 0xC0) != 0x80; });
  // The count leaves out UTF-8 continuation bytes, whose top two bits are 10, and so yields
  // characters. A header holding that number would have been too small for the payload.
  EXPECT_LT(static_cast<size_t>(chars), f[1].second.size());
}

TEST_F(DiscordIpcTest, AfterDiscordQuitsEveryUpdateFailsWithTheWriteError) {
  FakeDiscord peer(at("discord-ipc-0"), FakeDiscord::ok_reply());
  auto client = IpcClient::connect(kAppId, &fake_env);
  ASSERT_TRUE(client.ok());
  DiscordRPC rpc(std::move(client).value(), "Velmora");
  // Returns only after the peer has closed its end, so the updates below have no reader.
  peer.hang_up();
  std::string first_error;
  for (int i = 0; i < 50 && first_error.empty(); ++i) {  // the first write may still land in the buffer
    auto r = rpc.update("a", "b", "c");
    if (!r.ok()) first_error = r.error().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(first_error.find("os error"), std::string::npos) << first_error;
  // A second call after the failure shows that the error persists and that the client is still in
  // place, not replaced by the state of one never connected.
  auto again = rpc.update("a", "b", "c");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message, kNotInitialized) << "the client is kept and never reconnects";
}

// A Discord that answers the handshake and then misbehaves: it fills the
// client's side of the socket with replies (once, or for as long as there is
// room), and reads the client's frames only once `read_from_now()` is called,
// or on its own after 5 s: a client that blocks until then is too slow.
class StallingDiscord {
 public:
  enum class Replies { FillOnce, Flood };
  StallingDiscord(const std::string& path, Replies replies) : replies_(replies) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  // reading_ is set so that serve() leaves its wait, and both threads are joined before the
  // descriptors they use are closed. The reading loop ends only at the end of the stream, so the
  // client must be destroyed first; tests declare it after the peer for that reason.
  ~StallingDiscord() {
    done_ = true;
    read_from_now();
    if (writer_.joinable()) writer_.join();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listener_);
  }
  // Once the client's side is full of replies.
  bool wait_until_full() {
    for (int i = 0; i < 500 && !full_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return full_;
  }
  // How many bytes of replies fit again now: as many as the client took out.
  size_t room() {
    // Sends without blocking until the socket refuses. serve() uses this once to fill the client's
    // side; called again by the test after the update, it measures the space that was freed.
    size_t n = 0;
    while (::send(fd_, chunk_, sizeof chunk_, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) n += sizeof chunk_;
    return n;
  }
  void read_from_now() { reading_ = true; }
  // What the client wrote after the handshake, up to its end of the stream.
  std::string received() {
    std::lock_guard g(m_);
    return bytes_;
  }
  bool ended() const { return ended_; }
  size_t flooded() const { return flooded_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!done_ && ::poll(&p, 1, 20) == 0) {
    }
    if (done_) return;
    fd_ = ::accept(listener_, nullptr, nullptr);
    // Exactly the handshake is taken off the stream here, in as many reads as it needs, so bytes_
    // later starts at the first update frame.
    char hello[49];
    for (size_t got = 0; got < sizeof hello;) {
      ssize_t n = ::recv(fd_, hello + got, sizeof hello - got, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    std::string ready = FakeDiscord::ok_reply();
    ::send(fd_, ready.data(), ready.size(), MSG_NOSIGNAL);
    // These bytes form no valid frame. The client has to drop them unparsed for its updates to
    // succeed.
    std::memset(chunk_, 'r', sizeof chunk_);
    if (replies_ == Replies::FillOnce) {
      (void)room();
      full_ = true;
    } else {
      // Flooding needs its own thread because this one goes on to read the client's frames at the
      // same time.
      writer_ = std::thread([this] {
        // Until the client is gone, or enough to tell a bounded reader from one that is not.
        while (!done_ && flooded_ < (size_t{256} << 20)) {
          pollfd q{fd_, POLLOUT, 0};
          // No room for 10 ms is taken to mean full. The loop then goes round again to check done_
          // and keeps writing once the client makes room.
          if (::poll(&q, 1, 10) <= 0) {
            full_ = true;
            continue;
          }
          ssize_t n = ::send(fd_, chunk_, sizeof chunk_, MSG_DONTWAIT | MSG_NOSIGNAL);
          // EAGAIN only means that the room was gone again by the time of the send; other errors
          // mean the connection is over.
          if (n < 0 && errno != EAGAIN) break;
          if (n > 0) flooded_ += static_cast<size_t>(n);
        }
      });
    }
    for (int i = 0; i < 1000 && !reading_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (;;) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Taken after recv() and released at the end of each round, so received() is not held up
      // while the thread waits for data.
      std::lock_guard g(m_);
      bytes_.append(buf, static_cast<size_t>(n));
    }
    // Set after the last bytes are stored, so a test that sees ended() gets the complete stream
    // from received().
    ended_ = true;
  }

  Replies replies_;
  int listener_ = -1;
  int fd_ = -1;
  char chunk_[4096];
  std::thread thread_, writer_;
  std::atomic<bool> done_{false}, full_{false}, reading_{false}, ended_{false};
  std::atomic<size_t> flooded_{0};
  std::mutex m_;
  std::string bytes_;
};

// Replies that pile up on the client's side, whether they stopped or keep
// coming: an update reads away at most its share of them, returns at once,
// and its frame goes out whole.
TEST_F(DiscordIpcTest, AnUpdateReadsAwayABoundedShareOfReplies) {
  for (auto replies : {StallingDiscord::Replies::FillOnce, StallingDiscord::Replies::Flood}) {
    const bool flood = replies == StallingDiscord::Replies::Flood;
    fs::remove(at("discord-ipc-0"));
    StallingDiscord peer(at("discord-ipc-0"), replies);
    auto client = IpcClient::connect(kAppId, &fake_env);
    ASSERT_TRUE(client.ok()) << client.error().message;
    // The update must start against a full side; otherwise there might be too little to read for
    // the bound to matter.
    ASSERT_TRUE(peer.wait_until_full());
    // Called before the update so that its frame has a reader and only the handling of replies is
    // under test.
    peer.read_from_now();
    const size_t flooded_before = peer.flooded();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*client)->set_activity({{"details", "Смотрит"}}).ok()) << flood;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(500)) << flood;
    if (flood) {
      // The writer refills what the update frees, so the count can exceed one share. Eight shares
      // are 512 KiB, far below the 256 MiB at which the writer gives up.
      EXPECT_LE(peer.flooded() - flooded_before, 8 * IpcClient::kMaxDiscard) << "the flood went on while the update read";
    } else {
      const size_t taken = peer.room();
      EXPECT_GT(taken, 0u) << "replies are read";
      // The slack of 8192 is two of the peer's 4096-byte chunks, as room() counts in whole chunks.
      EXPECT_LE(taken, IpcClient::kMaxDiscard + 8192) << "far fewer than the side holds";
    }
    std::vector<std::pair<std::uint32_t, std::string>> f;
    for (int i = 0; i < 200 && f.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      f = frames(peer.received());
    }
    ASSERT_EQ(f.size(), 1u) << flood;
    EXPECT_EQ(Json::parse(f[0].second)["args"]["activity"]["details"], "Смотрит");
  }
}

// A Discord that stops reading: an update holds the caller no longer than
// the write deadline; a frame it cut short ends the connection, so Discord
// never reads a frame from the middle of another, and later updates fail at
// once with the write error.
TEST_F(DiscordIpcTest, AnUpdateToADiscordThatStopsReadingEndsByTheDeadline) {
  StallingDiscord peer(at("discord-ipc-0"), StallingDiscord::Replies::FillOnce);
  const auto deadline = std::chrono::milliseconds(200);
  // The handshake wait keeps its default but must be written out to reach the parameter after it.
  auto client = IpcClient::connect(kAppId, &fake_env, IpcClient::kHandshakeWait, deadline);
  ASSERT_TRUE(client.ok()) << client.error().message;
  std::string failure;
  std::chrono::steady_clock::duration longest{};
  // Large enough that a frame is likely to be cut short, small enough for several to fit.
  const std::string details(24 * 1024, 'x');
  // Nothing is read on the other side, so successive frames fill the socket's buffer until one
  // cannot be written in time.
  for (int i = 0; i < 200 && failure.empty(); ++i) {
    auto started = std::chrono::steady_clock::now();
    auto st = (*client)->set_activity({{"details", details}});
    longest = std::max(longest, std::chrono::steady_clock::now() - started);
    if (!st) failure = st.error().message;
  }
  ASSERT_FALSE(failure.empty()) << "the socket's buffer never filled";
  EXPECT_NE(failure.find("not reading"), std::string::npos) << failure;
  EXPECT_LT(longest, deadline + std::chrono::milliseconds(400));
  // The deadline can strike before a frame has begun or in the middle of it. Only the second case
  // ends the connection, so the checks that follow depend on which one happened.
  const bool cut = failure.find("cut short") != std::string::npos;
  if (cut) {
    auto started = std::chrono::steady_clock::now();
    auto again = (*client)->set_activity({{"details", "later"}});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("os error"), std::string::npos) << again.error().message;
    // Half of the 200 ms deadline, so the later update cannot have waited for room again.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  }
  // Overwriting the result destroys the client it held. Its end of the stream closes, and the peer
  // can then read through to the end.
  client = shell::Error::failed("gone");
  peer.read_from_now();
  for (int i = 0; i < 400 && !peer.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(peer.ended());
  // Whole frames, then at most one cut short at the very end.
  std::string bytes = peer.received();
  // Parsed by hand because frames() fails the test on a torn frame, which is allowed here as the
  // last one. When the loop stops, i is where the first incomplete frame starts, or the end of the
  // bytes.
  size_t whole = 0, i = 0;
  while (bytes.size() - i >= 8) {
    std::uint32_t len;
    std::memcpy(&len, bytes.data() + i + 4, 4);
    if (bytes.size() - i - 8 < len) break;
    EXPECT_EQ(Json::parse(bytes.substr(i + 8, len))["cmd"], "SET_ACTIVITY");
    i += 8 + len;
    ++whole;
  }
  EXPECT_GT(whole, 0u);
  // Holds in both directions: leftover bytes need a reported cut, and a reported cut must leave
  // some.
  EXPECT_EQ(i < bytes.size(), cut) << "a cut frame is the last thing Discord reads, and only when one was cut";
}

}  // namespace
}  // namespace velmora::discord
