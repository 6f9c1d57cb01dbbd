#pragma once
// One running copy per user: a later start hands its arguments to the first
// copy over a Unix socket and exits.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "app.h"
#include "result.h"

namespace shell {

using EnvLookup = const char* (*)(const char*);

// The socket's file name: identifier with "." and "-" as "_" + "_si.sock".
std::string instance_socket_name(std::string_view identifier);
// Where the socket lives by default: a folder only `uid` can enter, so no
// other user can take the name first or listen in its place. That is
// $XDG_RUNTIME_DIR when it is `uid`'s own with mode 0700, else
// <cache folder>/<identifier>/run, made (or narrowed) to 0700 here.
// Fails when neither is `uid`'s own.
Result<std::string> instance_socket_path(std::string_view identifier, EnvLookup getenv, uid_t uid);
// Arguments joined by NUL bytes, no terminator.
std::string encode_instance_message(const std::vector<std::string>& args);
std::vector<std::string> decode_instance_message(std::string_view message);

struct InstanceLimits {
  // Far beyond any command line that carries links; a bigger message is dropped.
  std::size_t max_message_bytes = 64 * 1024;
  // Connections being read at once; more wait in the listen queue, which is
  // as long as the system allows, so a burst of starts before the first
  // copy's loop runs still hands over.
  int max_readers = 8;
  // A peer that connects and sends nothing loses its connection after this.
  std::chrono::milliseconds reader_lifetime{3000};
  // Pause before accepting again when accept fails for want of resources.
  std::chrono::milliseconds accept_backoff_first{100};
  std::chrono::milliseconds accept_backoff_max{5000};
  // A first copy that stopped reading cannot hold a later start longer than this.
  std::chrono::milliseconds send_timeout{5000};
};

class SingleInstance {
 public:
  // Called on the main loop with the other copy's arguments and the working
  // directory this copy had when it started listening.
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome { HandedOver, Listening, Unprotected };

  SingleInstance(std::string path, Callback callback, InstanceLimits limits = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `args` to a running copy of the same user, or becomes the first
  // copy. Touches nothing but the socket, so it runs before anything else
  // starts. Messages are served once the GLib main loop runs.
  Outcome start(const std::vector<std::string>& args);
  // The service in the shell's order. The hand-over already happened in
  // start(); here a terminating signal that arrives before the event loop
  // ends it as soon as it runs, so the socket file is still removed.
  static Plugin plugin(std::shared_ptr<SingleInstance> self);

 private:
  struct Reader;
  enum class Claim { Listening, Taken, Failed };

  Claim claim(bool replace_stale);
  void watch_terminating_signals();
  void pause_accepting();
  void resume_accepting();
  void finish(int fd);
  static int on_accept(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* reader);
  static int on_reader_expired(void* reader);

  std::string path_;
  Callback callback_;
  InstanceLimits limits_;
  std::string cwd_;
  int listen_fd_ = -1;
  dev_t dev_ = 0;  // the socket file this copy made, so exit removes only that one
  ino_t ino_ = 0;
  unsigned accept_watch_ = 0;
  unsigned backoff_timer_ = 0;
  std::chrono::milliseconds backoff_{0};
  std::map<int, std::unique_ptr<Reader>> readers_;
  std::vector<unsigned> signal_watches_;
  Runtime* runtime_ = nullptr;
  bool quit_requested_ = false;
};

}  // namespace shell
