#include "single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fs.h"

namespace shell {

namespace {

constexpr size_t kMaxMessage = 1 << 20;  // far beyond any command line

bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The peer's user: handed-over arguments may carry sign-in tokens, so they
// travel only between copies of one user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

struct Reader {
  SingleInstance::Callback callback;
  std::string cwd;
  std::string bytes;
};

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
  auto* r = static_cast<Reader*>(data);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r->bytes.append(buf, static_cast<size_t>(n));
      if (r->bytes.size() > kMaxMessage) {
        std::fprintf(stderr, "single_instance: instance message too long - dropped\n");
        break;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "single_instance: failed to read an instance message: %s\n", errno_text(errno).c_str());
    } else if (!is_utf8(r->bytes)) {
      std::fprintf(stderr, "single_instance: failed to read an instance message: not UTF-8\n");
    } else {
      r->callback(decode_instance_message(r->bytes), r->cwd);
    }
    break;
  }
  ::close(fd);
  delete r;
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return "/tmp/" + name + "_si.sock";
}

std::string encode_instance_message(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += '\0';
    out += args[i];
  }
  return out;
}

std::vector<std::string> decode_instance_message(std::string_view message) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nul = message.find('\0', start);
    out.emplace_back(message.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

SingleInstance::Outcome SingleInstance::start(const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) {
    std::fprintf(stderr, "single_instance failed to notify - launching normally: socket path too long\n");
    return Outcome::Unprotected;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int err = errno;
  if (connected) {
    if (!same_user(fd)) {
      ::close(fd);
      std::fprintf(stderr, "single_instance: %s belongs to another user - launching normally\n", path_.c_str());
      listen_here();
      return listen_fd_ >= 0 ? Outcome::Listening : Outcome::Unprotected;
    }
    std::string message = encode_instance_message(args);
    std::string_view rest = message;
    bool sent = true;
    while (!rest.empty() && sent) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent = n >= 0;
      if (sent) rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    if (sent) return Outcome::HandedOver;
    std::fprintf(stderr, "single_instance failed to notify - launching normally: %s\n", errno_text(errno).c_str());
    return Outcome::Unprotected;
  }
  if (fd >= 0) ::close(fd);
  if (err == ENOENT || err == ECONNREFUSED) {
    listen_here();
    return listen_fd_ >= 0 ? Outcome::Listening : Outcome::Unprotected;
  }
  std::fprintf(stderr, "single_instance failed to notify - launching normally: %s\n", errno_text(err).c_str());
  return Outcome::Unprotected;
}

void SingleInstance::listen_here() {
  gchar* cwd = g_get_current_dir();
  cwd_ = cwd && g_utf8_validate(cwd, -1, nullptr) ? cwd : "";
  g_free(cwd);
  ::unlink(path_.c_str());
  sockaddr_un addr{};
  fill_address(path_, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Owner-only from the moment it exists: other users cannot connect to it.
  mode_t old = ::umask(0177);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  int err = errno;
  ::umask(old);
  if (!bound || ::listen(fd, 16) != 0) {
    if (bound) err = errno;
    if (fd >= 0) ::close(fd);
    std::fprintf(stderr, "single_instance failed to listen to other processes - launching normally: %s\n",
                 errno_text(err).c_str());
    return;
  }
  listen_fd_ = fd;
  watch_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) break;
    if (!same_user(conn)) {
      std::fprintf(stderr, "single_instance: dropped a message from another user\n");
      ::close(conn);
      continue;
    }
    g_unix_fd_add(conn, G_IO_IN, on_readable, new Reader{self->callback_, self->cwd_, {}});
  }
  return G_SOURCE_CONTINUE;
}

SingleInstance::~SingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

Plugin SingleInstance::plugin(std::shared_ptr<SingleInstance> self, std::vector<std::string> args) {
  return {"single-instance", [self, args](Router&, Runtime&) {
            if (self->start(args) == Outcome::HandedOver) {
              std::fflush(stdout);
              ::_exit(0);
            }
          }};
}

}  // namespace shell
