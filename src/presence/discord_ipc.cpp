/*
 * Talks to the local Discord client over a Unix socket, in frames of an 8-byte header and a JSON
 * body. IpcClient::connect walks the candidate paths under one deadline and returns a client,
 * which owns the descriptor, once the handshake reply has proved well formed. After that,
 * set_activity drains waiting replies and sends one frame under a fresh deadline. The frames have
 * no marker to resynchronise on, so a frame cut short ends the connection.
 */
#include "presence/discord_ipc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "shell/json_depth.h"
#include <unistd.h>

#include "shell/fs.h"

namespace velmora::discord {

namespace {

using shell::Error;
using shell::Json;
using shell::Status;

using Clock = std::chrono::steady_clock;

// Writes all of `bytes` before `deadline`, counting what went out in `sent`.
// false with errno 0: the deadline passed.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, size_t& sent) {
  // The write is tried before the clock is read, so bytes the socket takes at once go out even at
  // the deadline; poll runs only when the buffer is full.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a Discord that went away must fail the write, not kill the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Cut to whole milliseconds: with less than 1 ms left, poll is skipped and the wait counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno != EINTR) return false;
    // Clearing errno is how send_frame tells a timeout from a socket error.
    if (ready == 0) return errno = 0, false;
  }
  return true;
}

// Reads exactly `size` bytes before `deadline`: one bound for the whole
// reply, so a peer that trickles bytes cannot stretch it read by read.
Status recv_exact(int fd, char* out, size_t size, Clock::time_point deadline) {
  // A size of 0 succeeds without touching the socket.
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::failed(shell::errno_text(errno));
    if (ready == 0) return Error::failed("the Discord client did not answer in time");
    // MSG_DONTWAIT because readiness from poll is no promise; a blocking read could outlast the
    // deadline.
    ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n == 0) return Error::failed("the Discord client closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Error::failed(shell::errno_text(errno));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return shell::ok_status();
}

// A wait of 2500 ms becomes 2 s and 500000 µs. Zero means no limit to the kernel, which connect
// uses to lift the timeouts after the handshake.
void set_timeouts(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The send timeout also bounds a connect to a listener whose queue is full.
int connect_unix(const std::string& path, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL; a longer one would be cut to another name.
  // Like other failures here, it gives -1 and the caller tries the next candidate.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The kernel supplies these ids, so the peer cannot choose them. A failed or short answer counts
// as another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == ::getuid();
}

// Lowest byte first: 2c 01 00 00 gives 300. Widening before the shift keeps the top byte out of a
// signed int's sign bit.
std::uint32_t read_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

// Gives 40 paths, 10 numbers by 4 folders, with all folders tried for number 0 before number 1.
// The first variable that is set wins even when empty, and an empty one leads to /tmp, not to the
// next variable. With XDG_RUNTIME_DIR=/run/user/1000 the list starts with
// /run/user/1000/discord-ipc-0.
std::vector<std::string> socket_candidates(EnvLookup getenv) {
  static constexpr const char* kVars[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};
  static constexpr const char* kFolders[] = {"", "app/com.discordapp.Discord/", "snap.discord-canary/",
                                             "snap.discord/"};
  std::vector<std::string> out;
  for (int i = 0; i < 10; ++i) {
    for (const char* folder : kFolders) {
      std::string base;
      for (const char* var : kVars) {
        if (const char* v = getenv ? getenv(var) : nullptr) {
          base = v;
          break;
        }
      }
      // Not the current folder: a program started from a folder others
      // can write to would then talk to whatever they left there.
      if (base.empty()) base = "/tmp";
      if (base.back() != '/') base += '/';
      out.push_back(base + folder + "discord-ipc-" + std::to_string(i));
    }
  }
  return out;
}

// Invalid UTF-8 in a string becomes the replacement character; the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Opcode and payload length go out as 32-bit little-endian numbers: opcode 1 with 300 bytes gives
// 01 00 00 00 2c 01 00 00. The length counts the payload without the header.
std::string frame(std::uint32_t opcode, std::string_view payload) {
  std::string out(8 + payload.size(), '\0');
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[static_cast<size_t>(i)] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[static_cast<size_t>(4 + i)] = static_cast<char>((len >> (8 * i)) & 0xff);
  }
  std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

Json handshake_payload(std::string_view client_id) { return {{"client_id", client_id}, {"v", 1}}; }

Json set_activity_payload(const Json& activity, long pid, std::string_view nonce) {
  return {{"args", {{"activity", activity}, {"pid", pid}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", nonce}};
}

// Needs sodium_init to have run, which connect sees to. The result has 36 characters: 32 hex
// digits and 4 hyphens.
std::string uuid_v4() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version digit to 4 (0xab becomes 0x4b), and the next line sets the top two bits to
  // the variant 10 (0xff becomes 0xbf).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

shell::Result<std::unique_ptr<IpcClient>> IpcClient::connect(const std::string& client_id, EnvLookup getenv,
                                                             std::chrono::milliseconds wait,
                                                             std::chrono::milliseconds write_wait) {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return Error::failed("libsodium could not be initialised");
  // One deadline for the whole connection, discovery and handshake alike.
  const Clock::time_point deadline = Clock::now() + wait;
  // Never below 1 ms, since a zero would switch the socket timeouts off.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::string foreign;
  for (const std::string& path : socket_candidates(getenv)) {
    if (Clock::now() >= deadline) return Error::failed("the Discord client did not answer in time");
    int fd = connect_unix(path, left());
    if (fd < 0) continue;
    // In a shared temporary folder anyone can listen at these names; only
    // the user's own Discord hears what the user watches.
    if (!peer_is_this_user(fd)) {
      ::close(fd);
      // Only the first such path is kept, for the message when no candidate of this user turns up.
      if (foreign.empty()) foreign = path;
      continue;
    }
    // From here the client owns the descriptor, so each early return closes it. A failure past
    // this point ends the search; the remaining paths are not tried.
    std::unique_ptr<IpcClient> client(new IpcClient(fd, path, write_wait));
    set_timeouts(fd, left());
    if (Status st = client->send_frame(kHandshake, handshake_payload(client_id), deadline); !st) return st.error();
    unsigned char header[8];
    if (Status st = recv_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline); !st) return st.error();
    std::uint32_t length = read_le32(header + 4);
    // The length is the peer's claim, so it is bounded before memory is allocated for it.
    if (length > kMaxReply)
      return Error::failed("the Discord handshake reply claims " + std::to_string(length) + " bytes, more than " +
                           std::to_string(kMaxReply));
    std::string body(length, '\0');
    if (Status st = recv_exact(fd, body.data(), body.size(), deadline); !st) return st.error();
    if (shell::json_has_nul(body))
      return Error::failed("the Discord handshake reply " + std::string(shell::kJsonNulRefusal));
    if (!g_utf8_validate_len(body.data(), body.size(), nullptr))
      return Error::failed("the Discord handshake reply is not UTF-8");
    // Parses without exceptions; an empty body ends up here too, as not JSON.
    if (Json::parse(body, nullptr, false).is_discarded())
      return Error::failed("the Discord handshake reply is not JSON");
    set_timeouts(fd, std::chrono::milliseconds(0));  // later writes keep their own deadline
    return client;
  }
  if (!foreign.empty())
    return Error::failed("no Discord client of this user is listening (" + foreign + " belongs to another user)");
  return Error::failed("no Discord client is listening");
}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The time allowance starts anew with each call, while the handshake passes connect's deadline to
// send_frame directly.
Status IpcClient::send(std::uint32_t opcode, const Json& payload) {
  return send_frame(opcode, payload, Clock::now() + write_wait_);
}

Status IpcClient::send_frame(std::uint32_t opcode, const Json& payload, Clock::time_point deadline) {
  std::string body = compact(payload);
  std::string bytes = frame(opcode, body);
  size_t sent = 0;
  // Header and body share one deadline and one count, so `sent` covers the whole frame.
  if (send_all(fd_, std::string_view(bytes).substr(0, 8), deadline, sent) &&
      send_all(fd_, std::string_view(bytes).substr(8), deadline, sent))
    return shell::ok_status();
  if (errno != 0) return Error::failed(shell::errno_text(errno));
  // With nothing sent, the stream still stands at a frame boundary and the connection stays
  // usable.
  if (sent == 0) return Error::failed("the Discord client is not reading: the frame could not be written in time");
  // Part of a frame is out: whatever came next would be read from its middle.
  ::shutdown(fd_, SHUT_RDWR);
  return Error::failed("the Discord client is not reading: a frame was cut short after " + std::to_string(sent) + " of " +
                       std::to_string(bytes.size()) + " bytes, so the connection is closed");
}

// Replies to commands are not needed; reading them keeps Discord's writes
// from stalling once the socket buffer would fill.
void IpcClient::discard_replies() {
  char buf[4096];
  // The cap keeps a peer that writes without pause from holding the caller here. An empty buffer,
  // a closed socket and an error all end the loop quietly; a dead connection shows in the send
  // that follows.
  for (size_t read = 0; read < kMaxDiscard;) {
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, kMaxDiscard - read), MSG_DONTWAIT);
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
}

// Each update carries a fresh nonce and this process's id.
Status IpcClient::set_activity(const Json& activity) {
  discard_replies();
  return send(kFrame, set_activity_payload(activity, static_cast<long>(::getpid()), uuid_v4()));
}

}  // namespace velmora::discord
