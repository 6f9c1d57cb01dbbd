/*
 * Runs the WebSocket plugin against a scripted server on the loopback interface. The server lives
 * on its own thread and speaks raw frames, while the test thread dispatches plugin commands
 * through a router and turns the default GLib main loop by hand. Items for the page land in a
 * recording sink, and frames from the client are kept behind a mutex, since both threads look at
 * them. A test usually starts a server, connects, spins until the expected items or frames are
 * there, then compares them. The plugin's main loop work advances only while a test spins, so
 * waits go through one helper with a time limit.
 */
#include "shell/websocket.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {
namespace {

// A deliberately small WebSocket server speaking raw frames, so tests can
// send what a well-behaved library would not: pongs, huge headers, a reset.
// Status 101 accepts the upgrade; 0 answers nothing (the script then has the
// connection right after the request); any other status is answered with
// `headers` added (a Location, say) and the connection closed.
class RawServer {
 public:
  using Script = std::function<void(RawServer&, int fd)>;

  // The socket is bound and listening before the constructor returns, so url() is valid at once
  // and a client may connect before the thread has reached accept.
  RawServer(int status, Script script, std::string headers = "", std::string host = "127.0.0.1")
      : status_(status), script_(std::move(script)), headers_(std::move(headers)), host_(std::move(host)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The address was bound with port 0, so the system picked a free port; it is read back here
    // for url().
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 1);
    // Started in the body rather than the initializer list: m_, request_ and received_ are
    // declared after thread_ and must exist before serve() touches them.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept that never got a client (on Linux, close alone
  // would not). A script already running is not interrupted: the join waits until the client
  // closes or the script's own reads give up.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  // A redirect's Location needs the same address under "http", hence the scheme parameter.
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://" + host_ + ":" + std::to_string(port_) + "/events/ws/connect";
  }
  std::string request() {
    std::lock_guard g(m_);
    return request_;
  }
  // Returns a copy taken under the lock, because the server thread may append a frame while the
  // test looks at the list.
  std::vector<std::pair<int, std::string>> received() {
    std::lock_guard g(m_);
    return received_;
  }

  // Sends one unfragmented, unmasked frame, as a server must. A `claimed` other than UINT64_MAX
  // goes into the header in place of the real payload size, so a header can announce far more than
  // follows.
  static void frame(int fd, int opcode, const std::string& payload, std::uint64_t claimed = UINT64_MAX) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    std::uint64_t n = claimed == UINT64_MAX ? payload.size() : claimed;
    // A length up to 125 fits the second header byte. 126 there means two length bytes follow, 127
    // means eight, both high byte first: 300 becomes 126, 1, 44, and 65536 is the first to need
    // the eight-byte form.
    if (n < 126) {
      f += static_cast<char>(n);
    } else if (n < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    // The send's result is dropped because the client may already have hung up; MSG_NOSIGNAL keeps
    // that from raising SIGPIPE and ending the whole test program.
    f += payload;
    (void)!::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  }

  // Answers every ping with a pong until the client's close frame.
  void answer_pings_until_close(int fd) {
    while (read_frame(fd)) {
      // This is the frame just read: only the server thread appends, and it is the one running
      // this loop.
      auto last = received().back();
      // A pong has to carry the payload of the ping it answers.
      if (last.first == 0x9) frame(fd, 0xA, last.second);
      if (last.first == 0x8) break;
    }
  }

  // Reads one masked client frame; false at the end of the stream.
  bool read_frame(int fd) {
    unsigned char h[2];
    if (!read_all(fd, h, 2)) return false;
    // The top bit of this byte says the frame is masked. It is dropped here and four mask bytes
    // are read regardless, since a client has to mask its frames.
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126 || n == 127) {
      unsigned char ext[8];
      int k = n == 126 ? 2 : 8;
      if (!read_all(fd, ext, k)) return false;
      n = 0;
      // Builds the length from its high byte down: 1, 44 gives 1 * 256 + 44 = 300.
      for (int i = 0; i < k; ++i) n = n << 8 | ext[i];
    }
    unsigned char mask[4];
    if (!read_all(fd, mask, 4)) return false;
    std::string payload(n, '\0');
    if (!read_all(fd, payload.data(), n)) return false;
    for (std::uint64_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    // Locked only after the blocking reads, so a test calling received() never waits for the
    // network.
    std::lock_guard g(m_);
    // The low four bits of the first byte are the opcode; the final-fragment bit is not kept.
    received_.emplace_back(h[0] & 0x0f, payload);
    return true;
  }

 private:
  // Loops because recv may return fewer bytes than asked for. The end of the stream, an error and
  // the receive time limit all give false, which is what ends the scripts' read loops. Zero bytes
  // succeed at once, as an empty payload needs.
  static bool read_all(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Serves a single connection and then ends, so a client that has to connect twice needs two
  // servers.
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before any client came.
    if (fd < 0) return;
    timeval tv{5, 0};  // a test that goes wrong must not hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    // Read one byte at a time so nothing after the blank line is swallowed: whatever follows the
    // request belongs to the script.
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) req += c;
    {
      std::lock_guard g(m_);
      request_ = req;
    }
    if (status_ == 0) {
      script_(*this, fd);
      ::close(fd);
      return;
    }
    if (status_ != 101) {
      std::string r = "HTTP/1.1 " + std::to_string(status_) + " Not this way\r\n" + headers_ +
                      "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    auto at = req.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: "; the key runs from there to the end of its line.
    std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    // The protocol's proof that the server understood the upgrade: the key with this fixed text
    // appended, hashed with SHA-1 and written in base64. A client rejects the handshake if the
    // value differs.
    std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha, reinterpret_cast<const guchar*>(magic.data()), static_cast<gssize>(magic.size()));
    guint8 digest[20];
    // Goes in as the room in `digest` and comes back as the number of bytes written, 20 for SHA-1.
    gsize dlen = sizeof digest;
    g_checksum_get_digest(sha, digest, &dlen);
    g_checksum_free(sha);
    gchar* accept = g_base64_encode(digest, dlen);
    std::string r = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    g_free(accept);
    (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    // Runs only after the 101 answer has been sent, so a script may begin with frames straight
    // away.
    script_(*this, fd);
    ::close(fd);
  }

  int status_;
  Script script_;
  std::string headers_;
  std::string host_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards request_ and received_. The other members are set before the thread starts and do not
  // change while it runs.
  std::mutex m_;
  std::string request_;
  // Opcode and unmasked payload of each client frame, in arrival order, including pings, pongs and
  // the close.
  std::vector<std::pair<int, std::string>> received_;
};

// Records channel items in delivery order. The channel number is ignored because the tests use
// channel 1 throughout. Raising `shown` stands for a page reload.
struct Items : PageSink {
  std::vector<Json> items;
  std::uint64_t shown = 0;  // the document on screen
  std::uint64_t document() const override { return shown; }
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_channel(std::uint64_t, const Json& m) override { items.push_back(m); }
};

// Offers the plugin a working Resources and ignores every other request.
struct NullRuntime : Runtime {
  Resources r;
  void emit(const std::string&, const Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override {}
  Resources& resources() override { return r; }
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.set_sink(slot_);
    // limits() is virtual and is called here rather than in a constructor, where a derived
    // fixture's override would not yet apply.
    websocket_plugin(limits()).init(router_, runtime_);
  }
  virtual WebSocketLimits limits() const { return {.max_message_bytes = 1 << 20}; }
  // Returns on timeout without failing, so the caller must check the outcome afterwards. The loop
  // is polled without blocking because a condition may come true on the server thread, which wakes
  // no main loop source. With a condition that is never true it is a pause that keeps the
  // connection running.
  static void spin_until(const std::function<bool()>& done, int ms = 3000) {
    gint64 end = g_get_monotonic_time() + ms * 1000;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  }
  // Turns a command's asynchronous answer into a return value. The answer may come during dispatch
  // or later from the main loop; five seconds of silence become an ordinary failed result.
  Result<Json> call(const std::string& name, const Json& args) {
    std::optional<Result<Json>> out;
    router_.dispatch({"main", true}, name, args, Responder([&](const Result<Json>& r) { out = r; }));
    spin_until([&] { return out.has_value(); }, 5000);
    return out.value_or(Error::failed("no answer"));
  }
  // Ends a connection from the page's side and waits until the server has
  // the close frame, so its thread ends at once.
  void close_and_wait(RawServer& server, const Json& id) {
    call("plugin:websocket|send", {{"id", id}, {"message", {{"type", "Close"}, {"data", {{"code", 1000}}}}}});
    spin_until([&] {
      auto got = server.received();
      return !got.empty() && got.back().first == 0x8;
    });
  }
  Result<Json> connect(const RawServer& s, Json headers = Json::array()) {
    return call("plugin:websocket|connect",
                {{"url", s.url()}, {"onMessage", {{"__channel", 1}}}, {"config", {{"headers", headers}}}});
  }

  // Declaration order matters at teardown: members are destroyed in reverse, so router_ goes
  // before slot_ and before the sink that slot_ points at.
  Items sink_;
  std::shared_ptr<PageSink*> slot_ = std::make_shared<PageSink*>(&sink_);
  Router router_;
  NullRuntime runtime_;
};

TEST_F(WebSocketTest, DeliversEveryKindOfFrameInOrderAndSendsAllForms) {
  RawServer server(101, [](RawServer& s, int fd) {
    // The text contains "error", a word the failure items contain too; what tells them apart is
    // that a failure is a bare string and a message is an object.
    RawServer::frame(fd, 0x1, "привет error");
    // The explicit length is needed because the payload begins with a zero byte, which would
    // otherwise end the string.
    RawServer::frame(fd, 0x2, std::string("\x00\x01\xff", 3));
    RawServer::frame(fd, 0x9, "ping!");  // answered by the client, not delivered
    RawServer::frame(fd, 0xA, "pong");
    while (s.read_frame(fd) && s.received().back().first != 0x8) {
    }
    // Sent after the client's close with code 1000, so the item expected below shows that the page
    // is told the server's code and reason, not its own.
    RawServer::frame(fd, 0x8, std::string("\x0f\xa0", 2) + "bye");  // 4000 "bye"
  });
  auto id = connect(server, Json::array({Json::array({"authorization", "Bearer SECRET-TOKEN"})}));
  ASSERT_TRUE(id.ok()) << id.error().message;
  std::string request = server.request();
  // Header names may be written in any case, so the whole request is lowered before the search.
  // The cast matters because tolower is undefined for negative values.
  for (char& ch : request) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(request.find("authorization: bearer secret-token"), std::string::npos) << server.request();
  spin_until([&] { return sink_.items.size() >= 3; });

  // If the id were 1 this would be 4294967297, whose low 32 bits are 1 again. A lookup that cut it
  // short would find this very connection, and "elsewhere" would turn up among the frames compared
  // below.
  const std::uint64_t wrapped = (std::uint64_t{1} << 32) + id->get<std::uint64_t>();
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", wrapped}, {"message", {{"type", "Text"}, {"data", "elsewhere"}}}}).ok())
      << "an id beyond 32 bits names no connection";
  EXPECT_TRUE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "{\"key\":\"send_watch_data\"}"}}}}).ok());
  EXPECT_TRUE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Binary"}, {"data", {1, 2, 255}}}}}).ok());
  EXPECT_EQ(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Binary"}, {"data", {256}}}}}).error().kind,
            ErrorKind::InvalidArguments);
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Carrier pigeon"}}}}).ok());
  EXPECT_TRUE(call("plugin:websocket|send",
                   {{"id", *id}, {"message", {{"type", "Close"}, {"data", {{"code", 1000}, {"reason", "Disconnected by client"}}}}}})
                  .ok());
  spin_until([&] { return sink_.items.size() >= 4; });

  ASSERT_EQ(sink_.items.size(), 4u);
  EXPECT_EQ(sink_.items[0], (Json{{"type", "Text"}, {"data", "привет error"}})) << "a text frame is an object, never a bare text";
  EXPECT_EQ(sink_.items[1], (Json{{"type", "Binary"}, {"data", {0, 1, 255}}}));
  EXPECT_EQ(sink_.items[2], (Json{{"type", "Pong"}, {"data", {'p', 'o', 'n', 'g'}}}));
  EXPECT_EQ(sink_.items[3], (Json{{"type", "Close"}, {"data", {{"code", 4000}, {"reason", "bye"}}}}));

  auto got = server.received();
  std::vector<std::pair<int, std::string>> data;
  for (auto& f : got)
    if (f.first != 0xA) data.push_back(f);  // the automatic pong to "ping!"
  // Exactly three also shows that the refused sends put nothing on the wire.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], std::make_pair(1, std::string("{\"key\":\"send_watch_data\"}")));
  EXPECT_EQ(data[1], std::make_pair(2, std::string("\x01\x02\xff", 3)));
  EXPECT_EQ(data[2], std::make_pair(8, std::string("\x03\xe8", 2) + "Disconnected by client"));
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "late"}}}}).ok())
      << "sending on a closed connection fails";
}

// A close the page asks for goes out only with what a close frame may carry;
// anything else is refused and the connection stays open.
TEST_F(WebSocketTest, ClosesOnlyWithACodeAndReasonAFrameMayCarry) {
  RawServer server(101, [](RawServer& s, int fd) {
    while (s.read_frame(fd) && s.received().back().first != 0x8) {
    }
  });
  auto id = connect(server);
  ASSERT_TRUE(id.ok()) << id.error().message;
  // 999 and 5000 lie just outside the allowed range. The last reason is 124 bytes: a control frame
  // holds 125, and the code takes two of them, leaving 123.
  const Json refused[] = {
      {{"code", 999}},
      {{"code", 1005}},  // "no code": only ever reported, never sent
      {{"code", 1006}},
      {{"code", 1015}},
      {{"code", 5000}},
      {{"code", 65536 + 1000}},  // would wrap onto a normal close
      {{"code", -1}},
      {{"code", 4000}, {"reason", std::string(kMaxCloseReasonBytes + 1, 'r')}},
  };
  for (const Json& data : refused) {
    auto r = call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Close"}, {"data", data}}}});
    ASSERT_FALSE(r.ok()) << data.dump();
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArguments) << data.dump();
  }
  EXPECT_TRUE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "still open"}}}}).ok());
  // The largest values that are still allowed: a reason of exactly 123 bytes with code 4999, which
  // is 0x13 0x87 on the wire.
  const std::string reason(kMaxCloseReasonBytes, 'r');
  ASSERT_TRUE(
      call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Close"}, {"data", {{"code", 4999}, {"reason", reason}}}}}}).ok());
  // The send's answer does not mean the server thread has read the frame yet, so the test waits
  // for it.
  spin_until([&] {
    auto got = server.received();
    return !got.empty() && got.back().first == 0x8;
  });
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(1, std::string("still open")));
  EXPECT_EQ(got[1], std::make_pair(8, std::string("\x13\x87", 2) + reason));
}

// The error has to say that the handshake failed without repeating the request's token, and it
// comes only as the answer to connect, not as a channel item.
TEST_F(WebSocketTest, RefusedHandshakeFailsConnect) {
  RawServer server(403, [](RawServer&, int) {});
  auto r = connect(server, Json::array({Json::array({"authorization", "Bearer SECRET-TOKEN"})}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("handshake"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("SECRET-TOKEN"), std::string::npos);
  EXPECT_TRUE(sink_.items.empty());
}

// libsoup follows a redirect of the upgrade (301, 302, 307, 308 alike) and
// sends the Authorization header on only while scheme, host and port stay
// the same: the token never reaches the place a redirect names elsewhere.
TEST_F(WebSocketTest, ARedirectElsewhereNeverCarriesTheToken) {
  const char* elsewhere[] = {"127.0.0.2", "127.0.0.1"};  // another host; the same host on another port
  for (const char* host : elsewhere) {
    // Created before `origin`, whose Location header needs this server's port.
    RawServer target(101, [](RawServer& s, int fd) {
      while (s.read_frame(fd) && s.received().back().first != 0x8) {
      }
    }, "", host);
    RawServer origin(307, [](RawServer&, int) {}, "Location: " + target.url("http") + "\r\n");
    auto id = connect(origin, Json::array({Json::array({"authorization", "Bearer SECRET-TOKEN"})}));
    ASSERT_TRUE(id.ok()) << host << ": " << id.error().message;
    // The first server did receive the token, so its absence from the second request means it was
    // dropped on the way.
    EXPECT_NE(origin.request().find("SECRET-TOKEN"), std::string::npos) << origin.request();
    ASSERT_NE(target.request().find("Upgrade: websocket"), std::string::npos) << host << ": the redirect was followed";
    EXPECT_EQ(target.request().find("SECRET-TOKEN"), std::string::npos) << host << ":\n" << target.request();
    close_and_wait(target, *id);
  }
}

// A short deadline, so a silent server shows within a test.
class WebSocketHandshakeTest : public WebSocketTest {
 protected:
  // Only the deadline differs from the defaults; the base fixture's smaller message limit does not
  // apply here.
  WebSocketLimits limits() const override { return {.handshake_timeout = std::chrono::milliseconds(400)}; }
};

// A server (or a proxy before it) that takes the connection and never
// finishes the upgrade's answer: the connect fails by the deadline with a
// text the page reconnects on, and the connection is let go.
TEST_F(WebSocketHandshakeTest, AServerThatNeverAnswersTheUpgradeFailsTheConnectByTheDeadline) {
  const struct {
    const char* answer;
    bool trickles;  // a byte every 50 ms after the answer: each read is quick, the whole never ends
  } rows[] = {
      {"", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Slow: ", true},
  };
  for (const auto& row : rows) {
    // Declared before the server so that it outlives the thread that writes to it: the server's
    // destructor joins first.
    std::atomic<bool> hung_up = false;
    RawServer server(0, [&](RawServer&, int fd) {
      (void)!::send(fd, row.answer, std::strlen(row.answer), MSG_NOSIGNAL);
      char c;
      for (int trickled = 0;;) {
        pollfd p{fd, POLLIN, 0};
        // poll returns 0 when 50 ms pass with nothing from the client, and only then is another
        // byte sent. Data or a hang-up goes to the recv below. The cap of 200 bytes stops the
        // trickle after about ten seconds even if the client never lets go.
        if (row.trickles && trickled++ < 200 && ::poll(&p, 1, 50) == 0) {
          if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
          continue;
        }
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n > 0) continue;
        hung_up = n == 0;  // the end of the stream, not the 5 s receive limit
        break;
      }
    });
    const gint64 start = g_get_monotonic_time();
    auto r = connect(server, Json::array({Json::array({"authorization", "Bearer SECRET-TOKEN"})}));
    const gint64 took_ms = (g_get_monotonic_time() - start) / 1000;
    ASSERT_FALSE(r.ok()) << "answered: " << row.answer;
    EXPECT_NE(r.error().message.find("error"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("400 ms"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("SECRET-TOKEN"), std::string::npos);
    // The lower bound, a little under 400 ms for timer slack, shows that the connect waited for
    // its deadline instead of failing early. The upper one stays below the five seconds after
    // which call() gives up by itself.
    EXPECT_GE(took_ms, 350) << row.answer;
    EXPECT_LT(took_ms, 3000) << row.answer;
    spin_until([&] { return hung_up.load(); });
    EXPECT_TRUE(hung_up) << "the connection is closed, not left open: " << row.answer;
  }
  EXPECT_TRUE(sink_.items.empty());
}

// The stream ends without a close frame. The text sent before that must still arrive, followed by
// a bare string in place of a Close item.
TEST_F(WebSocketTest, ServerGoneMidStreamIsAnErrorText) {
  RawServer server(101, [](RawServer&, int fd) {
    RawServer::frame(fd, 0x1, "first");
    ::shutdown(fd, SHUT_RDWR);
  });
  ASSERT_TRUE(connect(server).ok());
  spin_until([&] { return sink_.items.size() >= 2; });
  ASSERT_EQ(sink_.items.size(), 2u);
  EXPECT_EQ(sink_.items[0]["data"], "first");
  ASSERT_TRUE(sink_.items[1].is_string()) << sink_.items[1];
  EXPECT_NE(sink_.items[1].get<std::string>().find("error"), std::string::npos) << sink_.items[1];
}

TEST_F(WebSocketTest, OversizedFrameEndsTheConnectionWithoutBeingRead) {
  RawServer server(101, [](RawServer& s, int fd) {
    // Only one payload byte follows the header, so a client waiting for the rest would report
    // nothing. The error item must come from the announced length alone, 2^40 against the
    // fixture's limit of 2^20.
    RawServer::frame(fd, 0x1, "x", std::uint64_t{1} << 40);  // claims a terabyte
    while (s.read_frame(fd)) {
    }
  });
  ASSERT_TRUE(connect(server).ok());
  spin_until([&] { return !sink_.items.empty(); });
  ASSERT_FALSE(sink_.items.empty());
  ASSERT_TRUE(sink_.items[0].is_string()) << sink_.items[0];
  EXPECT_NE(sink_.items[0].get<std::string>().find("error"), std::string::npos);
}

// A missing url or channel must be reported as invalid arguments. The http address, the port where
// no server is expected and the id that was never handed out only have to fail.
TEST_F(WebSocketTest, BadArgumentsAndAddresses) {
  EXPECT_EQ(call("plugin:websocket|connect", {{"onMessage", {{"__channel", 1}}}}).error().kind, ErrorKind::InvalidArguments);
  EXPECT_EQ(call("plugin:websocket|connect", {{"url", "ws://x"}}).error().kind, ErrorKind::InvalidArguments);
  EXPECT_FALSE(call("plugin:websocket|connect", {{"url", "http://127.0.0.1:1/"}, {"onMessage", {{"__channel", 1}}}}).ok());
  EXPECT_FALSE(call("plugin:websocket|connect", {{"url", "ws://127.0.0.1:1/"}, {"onMessage", {{"__channel", 1}}}}).ok());
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", 99}, {"message", {{"type", "Text"}, {"data", "x"}}}}).ok());
}

TEST_F(WebSocketTest, BinaryMessagesUpToTheLimitArriveLargerOnesEndTheConnection) {
  // The fixture's limits leave this field at its default, 65536, so the two binary frames below
  // are 65536 and 65537 bytes.
  const std::size_t limit = WebSocketLimits{}.max_binary_bytes;
  RawServer server(101, [&](RawServer& s, int fd) {
    RawServer::frame(fd, 0x2, std::string(limit, '\x07'));
    RawServer::frame(fd, 0x2, std::string(limit + 1, '\x07'));
    RawServer::frame(fd, 0x1, "after");
    while (s.read_frame(fd) && s.received().back().first != 0x8) {
    }
  });
  ASSERT_TRUE(connect(server).ok());
  spin_until([&] { return sink_.items.size() >= 2; });
  // The error item can be there before the server thread has read the close frame, so that is
  // waited for separately.
  spin_until([&] { return !server.received().empty(); });
  ASSERT_EQ(sink_.items.size(), 2u) << "nothing after the error item";
  ASSERT_TRUE(sink_.items[0].is_object());
  EXPECT_EQ(sink_.items[0]["type"], "Binary");
  EXPECT_EQ(sink_.items[0]["data"].size(), limit);
  EXPECT_EQ(sink_.items[0]["data"][0], 7);
  ASSERT_TRUE(sink_.items[1].is_string()) << "the page gets a short text, not a list of a million numbers";
  EXPECT_NE(sink_.items[1].get<std::string>().find("error"), std::string::npos) << sink_.items[1];
  EXPECT_LT(sink_.items[1].get<std::string>().size(), 200u);
  ASSERT_FALSE(server.received().empty());
  EXPECT_EQ(server.received().back().first, 0x8);
  EXPECT_EQ(server.received().back().second.substr(0, 2), std::string("\x03\xf1", 2)) << "close code 1009, too big";
}

TEST_F(WebSocketTest, ALargeTextMessageStillArrivesWhole) {
  // 1048560 bytes: 16 below the fixture's message limit and almost 16 times the binary limit,
  // which must not apply to text.
  const std::string text((1 << 20) - 16, 'a');
  RawServer server(101, [&](RawServer& s, int fd) {
    RawServer::frame(fd, 0x1, text);
    while (s.read_frame(fd) && s.received().back().first != 0x8) {
    }
  });
  auto id = connect(server);
  ASSERT_TRUE(id.ok());
  spin_until([&] { return !sink_.items.empty(); });
  ASSERT_EQ(sink_.items.size(), 1u);
  EXPECT_EQ(sink_.items[0]["data"], text);
  close_and_wait(server, *id);
}

// A short keepalive, so the half-open connection shows within a test.
class WebSocketKeepaliveTest : public WebSocketTest {
 protected:
  // With these values and the second of timer slack, a silent connection ends after about 1 + 1 +
  // 0.3 = 2.3 seconds.
  WebSocketLimits limits() const override {
    return {.keepalive_seconds = 1, .pong_timeout = std::chrono::milliseconds(300)};
  }
};

TEST_F(WebSocketKeepaliveTest, AServerThatAnswersPingsKeepsTheConnectionOpen) {
  RawServer server(101, [](RawServer& s, int fd) {
    s.answer_pings_until_close(fd);
  });
  auto id = connect(server);
  ASSERT_TRUE(id.ok());
  // Runs the loop for 4.5 seconds, nearly twice the time after which silence would end the
  // connection. About four pings fit in; three are required, to allow for late timers.
  spin_until([] { return false; }, 4500);
  int pings = 0;
  for (auto& f : server.received()) pings += f.first == 0x9;
  EXPECT_GE(pings, 3) << "a ping every second";
  // Each answered ping also reaches the page as an item, so the sink need not be empty, but it may
  // hold nothing else.
  for (const Json& item : sink_.items) EXPECT_EQ(item.value("type", ""), "Pong") << item;
  EXPECT_TRUE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "still here"}}}}).ok());
  close_and_wait(server, *id);
}

TEST_F(WebSocketKeepaliveTest, AServerThatStopsAnsweringEndsTheConnectionWithAnErrorItem) {
  RawServer server(101, [](RawServer& s, int fd) {
    RawServer::frame(fd, 0x1, "hello");
    // Half-open from here: frames are read, nothing is answered.
    while (s.read_frame(fd) && s.received().back().first != 0x8) {
    }
  });
  auto id = connect(server);
  ASSERT_TRUE(id.ok());
  // Longer than the usual three seconds, which would leave little room above the roughly 2.3
  // seconds the keepalive needs.
  spin_until([&] { return sink_.items.size() >= 2; }, 6000);
  ASSERT_EQ(sink_.items.size(), 2u);
  EXPECT_EQ(sink_.items[0]["data"], "hello");
  ASSERT_TRUE(sink_.items[1].is_string()) << sink_.items[1];
  EXPECT_NE(sink_.items[1].get<std::string>().find("error"), std::string::npos) << "the page reconnects on it";
  // Half a second more, so that a second error item would have time to show up.
  spin_until([] { return false; }, 500);
  EXPECT_EQ(sink_.items.size(), 2u) << "one error item, so the page reconnects once";
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "x"}}}}).ok());
}

TEST_F(WebSocketKeepaliveTest, AConnectionOfAPageThatIsGoneEndsWhenTheServerNextSpeaks) {
  std::atomic<bool> reloaded = false;
  RawServer server(101, [&](RawServer& s, int fd) {
    RawServer::frame(fd, 0x1, "before");
    while (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RawServer::frame(fd, 0x1, "after");
    // Pings are answered, so only the gone page can end it.
    s.answer_pings_until_close(fd);
  });
  auto id = connect(server);
  ASSERT_TRUE(id.ok());
  spin_until([&] { return !sink_.items.empty(); });
  // The document changes before the server is allowed to speak again, so "after" is bound to find
  // the page gone.
  sink_.shown = 1;  // a reload: the channel's document is gone
  reloaded = true;
  spin_until([&] {
    auto got = server.received();
    return !got.empty() && got.back().first == 0x8;
  });
  auto got = server.received();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().first, 0x8) << "the connection is closed from this side";
  ASSERT_GE(got.back().second.size(), 2u);
  // The close code is sent high byte first: 0x03 0xe9 is 1001, "going away". Without the casts a
  // signed char would turn 0xe9 negative and spoil the combined value.
  EXPECT_EQ((static_cast<unsigned char>(got.back().second[0]) << 8) | static_cast<unsigned char>(got.back().second[1]),
            1001);
  ASSERT_EQ(sink_.items.size(), 1u) << "nothing reaches the new document";
  EXPECT_EQ(sink_.items[0]["data"], "before");
  // Gives the loop time to finish ending the connection before its id is tried once more.
  spin_until([] { return false; }, 300);
  EXPECT_FALSE(call("plugin:websocket|send", {{"id", *id}, {"message", {{"type", "Text"}, {"data", "x"}}}}).ok());
}

}  // namespace
}  // namespace shell
