// Discord's replies as a byte stream: a fake Discord on a real Unix socket
// sends the fuzzer's bytes, in the fuzzer's chunks, to the handshake reader.
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "presence/discord_ipc.h"
#include "temp_dir.h"

namespace {

int listener() {
  static const int fd = [] {
    std::string path = fuzz_temp_dir() + "/discord-ipc-0";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof addr.sun_path, "the socket path fits");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0,
               "the fake Discord listens");
    return s;
  }();
  return fd;
}

const char* env(const char* name) {
  return std::string_view(name) == "XDG_RUNTIME_DIR" ? fuzz_temp_dir().c_str() : nullptr;
}

bool read_all(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One connection of the fake Discord: checks the handshake, then sends the
// stream and hangs up.
void serve(std::string_view stream, std::size_t chunk) {
  int conn = ::accept(listener(), nullptr, nullptr);
  FUZZ_CHECK(conn >= 0, "the client connects");
  char header[8];
  FUZZ_CHECK(read_all(conn, header, 8), "the client sends a handshake header");
  std::uint32_t opcode, length;
  std::memcpy(&opcode, header, 4);
  std::memcpy(&length, header + 4, 4);
  std::string body(length, '\0');
  FUZZ_CHECK(opcode == velmora::discord::kHandshake && length < 4096 && read_all(conn, body.data(), length),
             "the handshake is one small frame");
  auto hello = shell::Json::parse(body, nullptr, false);
  FUZZ_CHECK(hello.is_object() && hello["v"] == 1 && hello["client_id"] == "1317456829043417130",
             "the handshake names the application");
  while (!stream.empty()) {
    std::size_t n = std::min(chunk, stream.size());
    if (::send(conn, stream.data(), n, MSG_NOSIGNAL) <= 0) break;  // the client stopped reading
    stream.remove_prefix(n);
  }
  ::close(conn);
}

}  // namespace

// First byte: the chunk size; the rest is what Discord sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t chunk = std::size_t(data[0] % 64) + 1;
  (void)listener();
  std::thread peer(serve, stream, chunk);
  // A generous wait: the peer always hangs up, so a short reply ends the
  // read at once; only a stuck reader would use it up.
  auto client = velmora::discord::IpcClient::connect("1317456829043417130", env, std::chrono::seconds(30));

  bool complete = false;
  if (stream.size() >= 8) {
    std::uint32_t length;
    std::memcpy(&length, stream.data() + 4, 4);
    if (length <= velmora::discord::IpcClient::kMaxReply && stream.size() - 8 >= length) {
      std::string_view body = stream.substr(8, length);
      complete = g_utf8_validate_len(body.data(), static_cast<gssize>(body.size()), nullptr) &&
                 !shell::Json::parse(body, nullptr, false).is_discarded();
    }
  }
  FUZZ_CHECK(bool(client) == complete, "connected exactly when a whole JSON reply arrived");
  if (client) (void)(*client)->set_activity({{"details", "Episode 1"}});
  client = shell::Error::failed("done");  // hang up before the peer finishes
  peer.join();
  return 0;
}
