#pragma once
// A client of the Discord desktop client's local IPC: framed JSON over a
// Unix-domain stream socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "presence/presence.h"
#include "shell/bridge.h"

namespace velmora::discord {

using EnvLookup = const char* (*)(const char*);

enum Opcode : std::uint32_t { kHandshake = 0, kFrame = 1 };

// The 40 socket paths, in the order they are tried; below /tmp when no
// temporary-folder variable is set.
std::vector<std::string> socket_candidates(EnvLookup getenv);
// Compact JSON, keys in ascending byte order, non-ASCII as UTF-8 bytes.
std::string compact(const shell::Json& value);
// 8-byte little-endian header (opcode, payload length) followed by the payload.
std::string frame(std::uint32_t opcode, std::string_view payload);
shell::Json handshake_payload(std::string_view client_id);
shell::Json set_activity_payload(const shell::Json& activity, long pid, std::string_view nonce);
// Version-4 UUID from the system's random source, lowercase, hyphenated.
std::string uuid_v4();

class IpcClient final : public PresenceClient {
 public:
  // Discord that accepts but never answers, or answers a byte at a time,
  // must not hold up the start: the whole connect has this long.
  static constexpr std::chrono::milliseconds kHandshakeWait{1000};
  // A ready event is a few hundred bytes; a peer cannot make the start
  // allocate more than this for it.
  static constexpr std::uint32_t kMaxReply = 64 * 1024;
  // Writes happen on the main thread: a Discord that stops reading holds it
  // at most this long per frame. A frame cut short by it ends the connection,
  // since Discord would read the next one from the middle of it.
  static constexpr std::chrono::milliseconds kWriteWait{500};
  // Replies to commands are read and dropped before each update, at most
  // this many bytes at a time, so a peer that never stops writing cannot keep
  // the main thread reading.
  static constexpr std::size_t kMaxDiscard = 64 * 1024;

  // The first candidate whose listener is this user's own; another user's
  // is passed over without a byte sent.
  static shell::Result<std::unique_ptr<IpcClient>> connect(const std::string& client_id, EnvLookup getenv,
                                                           std::chrono::milliseconds wait = kHandshakeWait,
                                                           std::chrono::milliseconds write_wait = kWriteWait);
  ~IpcClient() override;
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  shell::Status set_activity(const shell::Json& activity) override;
  shell::Status send(std::uint32_t opcode, const shell::Json& payload);
  const std::string& path() const { return path_; }

 private:
  IpcClient(int fd, std::string path, std::chrono::milliseconds write_wait)
      : fd_(fd), path_(std::move(path)), write_wait_(write_wait) {}
  shell::Status send_frame(std::uint32_t opcode, const shell::Json& payload, std::chrono::steady_clock::time_point deadline);
  void discard_replies();
  int fd_;
  std::string path_;
  std::chrono::milliseconds write_wait_;
};

}  // namespace velmora::discord
