#pragma once
// One running copy per user: a later start hands its arguments to the first
// copy over a Unix socket and exits.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace shell {

// "/tmp/" + identifier with "." and "-" as "_" + "_si.sock".
std::string instance_socket_path(std::string_view identifier);
// Arguments joined by NUL bytes, no terminator.
std::string encode_instance_message(const std::vector<std::string>& args);
std::vector<std::string> decode_instance_message(std::string_view message);

class SingleInstance {
 public:
  // Called on the main loop with the other copy's arguments and the working
  // directory this copy had when it started listening.
  using Callback = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  enum class Outcome { HandedOver, Listening, Unprotected };

  SingleInstance(std::string path, Callback callback) : path_(std::move(path)), callback_(std::move(callback)) {}
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Hands `args` to a running copy of the same user, or becomes the first copy.
  Outcome start(const std::vector<std::string>& args);
  // The service: a handed-over start ends this process with status 0.
  static Plugin plugin(std::shared_ptr<SingleInstance> self, std::vector<std::string> args);

 private:
  void listen_here();
  static int on_accept(int fd, unsigned condition, void* self);

  std::string path_;
  Callback callback_;
  std::string cwd_;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
};

}  // namespace shell
