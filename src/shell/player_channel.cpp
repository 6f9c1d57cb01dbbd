/*
 * Carries JSON objects between two processes, one per datagram, each with room for one file
 * descriptor beside it. channel_send writes a message and channel_read takes one, checks it step
 * by step and fills its result only when each check has passed. Neither waits on the non-blocking
 * ends that channel_pair makes: Full and Empty mean try again later, while Broken and Closed mean
 * the channel is finished.
 */
#include "player_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "json_depth.h"

namespace shell {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Must not be given the descriptor already held: it would be closed and its number kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool channel_pair(UniqueFd& a, UniqueFd& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  a.reset(fds[0]);
  b.reset(fds[1]);
  return true;
}

SendStatus channel_send(int sock, const Json& message, int fd) {
  // Invalid UTF-8 is replaced rather than thrown on, so a stray byte in a string cannot raise an
  // exception here.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxChannelMessage) return SendStatus::Broken;
  iovec iov{text.data(), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The receiver gets a duplicate; the caller still owns fd and has to close it.
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return SendStatus::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::Full;
    return SendStatus::Broken;
  }
}

ReadStatus channel_read(int sock, ChannelMessage& out, std::string& why) {
  // One byte more than the bound: a datagram that fills it is too long.
  static thread_local std::vector<char> buffer(kMaxChannelMessage + 1);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for two descriptors, so a second one is seen (and closed), not lost.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Empty;
    if (errno == ECONNRESET) return ReadStatus::Closed;
    why = std::strerror(errno);
    return ReadStatus::Broken;
  }
  // Descriptors get an owner before the checks below, so an early return closes them.
  std::vector<UniqueFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length without its header, in ints: 8 bytes of data are two descriptors of 4 bytes.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }
  // Zero bytes mean the other side has closed. With a descriptor it was an empty datagram, which
  // fails below as not JSON.
  if (n == 0 && fds.empty()) return ReadStatus::Closed;
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<std::size_t>(n) > kMaxChannelMessage) {
    why = "a message over the size bound";
    return ReadStatus::Broken;
  }
  if (fds.size() > 1) {
    why = "more than one descriptor with a message";
    return ReadStatus::Broken;
  }
  std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  if (text.find('\0') != std::string_view::npos || json_nests_deeper(text, kMaxChannelDepth)) {
    why = "a message that nests too deeply or holds a NUL";
    return ReadStatus::Broken;
  }
  // With exceptions off, bad JSON comes back as a discarded value.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    why = "a message that is not a JSON object";
    return ReadStatus::Broken;
  }
  out.body = std::move(body);
  out.fd = fds.empty() ? UniqueFd() : std::move(fds[0]);
  return ReadStatus::Message;
}

}  // namespace shell
