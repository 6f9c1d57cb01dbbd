#pragma once
// The channel between the host and its player process: a socketpair of
// SOCK_SEQPACKET, one JSON object per datagram, at most one file descriptor
// with it (the shared memory of the frames). The host reads the other side
// as untrusted: a message over the bound, one that is not JSON or nests too
// deeply, or more than one descriptor ends the channel.
#include <cstddef>
#include <string>

#include "bridge.h"

namespace shell {

inline constexpr std::size_t kMaxChannelMessage = 64 * 1024;
inline constexpr int kMaxChannelDepth = 8;

// Owns a descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Both ends, close-on-exec and non-blocking.
bool channel_pair(UniqueFd& a, UniqueFd& b);

enum class SendStatus { Sent, Full, Broken };
SendStatus channel_send(int sock, const Json& message, int fd = -1);

enum class ReadStatus { Message, Empty, Closed, Broken };
struct ChannelMessage {
  Json body;
  UniqueFd fd;
};
// Reads one message. Broken: what came was over a bound or not a JSON
// object; `why` says which.
ReadStatus channel_read(int sock, ChannelMessage& out, std::string& why);

}  // namespace shell
