#include "single_instance.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fs.h"

namespace shell {

namespace {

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

void set_send_timeout(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket, or -1 with errno set. The send timeout also bounds a
// connect to a listener whose queue is full.
int connect_to(const std::string& path, std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  fill_address(path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_send_timeout(fd, wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// Serialises the replacement of a stale socket file between copies that
// start at the same moment. Released when it goes out of scope.
class ReplaceLock {
 public:
  ReplaceLock(const std::string& socket_path, std::chrono::milliseconds wait) {
    fd_ = ::open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    // Another user's lock file could be held forever: only our own counts.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || st.st_uid != ::getuid())) {
      ::close(fd_);
      fd_ = -1;
    }
    gint64 end = g_get_monotonic_time() + wait.count() * 1000;
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (g_get_monotonic_time() > end) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      g_usleep(5000);
    }
  }
  ~ReplaceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ReplaceLock(const ReplaceLock&) = delete;
  ReplaceLock& operator=(const ReplaceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

struct SingleInstance::Reader {
  SingleInstance* owner;
  int fd;
  unsigned io_watch = 0;
  unsigned timer = 0;
  std::string bytes;
};

std::string instance_socket_name(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

namespace {

bool absolute(const char* path) { return path && path[0] == '/'; }

// Whether the folder open at `fd` is `uid`'s alone: a name in it cannot be
// taken, replaced or connected to by anyone else (root aside).
bool private_folder(int fd, uid_t uid, struct stat& st) {
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// The user's runtime folder, when it is what it claims to be. Another
// user's, a shared one (XDG_RUNTIME_DIR=/tmp) or an open one is passed over.
bool runtime_folder_is_private(const char* dir, uid_t uid) {
  if (!absolute(dir)) return false;
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = private_folder(fd, uid, st);
  ::close(fd);
  return ok;
}

std::string home_of(EnvLookup getenv, uid_t uid) {
  if (const char* home = getenv("HOME"); absolute(home)) return home;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && absolute(found->pw_dir))
    return found->pw_dir;
  return {};
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Result<std::string> instance_socket_path(std::string_view identifier, EnvLookup getenv, uid_t uid) {
  const std::string name = instance_socket_name(identifier);
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime_folder_is_private(runtime, uid))
    return without_trailing_slashes(runtime) + "/" + name;

  // No usable runtime folder (a session without one, su, cron): a folder
  // below the user's cache folder, which only the user can write to, never
  // a name in a shared folder such as /tmp that someone could make first.
  std::string cache;
  if (const char* xdg = getenv("XDG_CACHE_HOME"); absolute(xdg)) cache = xdg;
  else if (std::string home = home_of(getenv, uid); !home.empty()) cache = home + "/.cache";
  else return Error::failed("neither XDG_RUNTIME_DIR nor a home folder to keep the socket in");
  const std::string app = without_trailing_slashes(cache) + "/" + std::string(identifier);
  const std::string dir = app + "/run";
  if (Status made = make_dirs(app, 0700); !made) return Error::failed(app + ": " + made.error().message);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::failed(dir + ": " + errno_text(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::failed(dir + ": " + errno_text(errno));
  struct stat st {};
  bool ok = private_folder(fd, uid, st);
  // Ours but open to others (an old umask, a copied home): narrowed, since
  // everything in it is ours to decide.
  if (!ok && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
    ok = ::fchmod(fd, 0700) == 0 && private_folder(fd, uid, st);
  ::close(fd);
  if (!ok) return Error::failed(dir + " is not a folder of this user's alone");
  return dir + "/" + name;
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

SingleInstance::SingleInstance(std::string path, Callback callback, InstanceLimits limits)
    : path_(std::move(path)), callback_(std::move(callback)), limits_(limits) {}

SingleInstance::Outcome SingleInstance::start(const std::vector<std::string>& args) {
  if (path_.empty()) return Outcome::Unprotected;  // no place for it; the caller said why
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) {
    std::fprintf(stderr, "single_instance failed to notify - launching normally: socket path too long\n");
    return Outcome::Unprotected;
  }
  // A copy that loses the race to become the first finds the winner's
  // listener on the next round and hands over to it.
  for (int round = 0; round < 4; ++round) {
    int fd = connect_to(path_, limits_.send_timeout);
    int err = errno;
    if (fd >= 0 && !same_user(fd)) {
      // Never handed our arguments. Where the folder is ours the name is
      // taken back like a stale file; where it is shared (sticky /tmp)
      // the replacement fails and this copy runs without listening.
      ::close(fd);
      std::fprintf(stderr, "single_instance: %s belongs to another user - taking its place\n", path_.c_str());
      fd = -1;
      err = ECONNREFUSED;
    }
    if (fd >= 0) {
      std::string message = encode_instance_message(args);
      std::string_view rest = message;
      bool sent = true;
      while (!rest.empty() && sent) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        sent = n >= 0;
        if (sent) rest.remove_prefix(static_cast<size_t>(n));
      }
      err = errno;
      ::close(fd);
      if (sent) return Outcome::HandedOver;
      std::fprintf(stderr, "single_instance failed to notify - launching normally: %s\n", errno_text(err).c_str());
      return Outcome::Unprotected;
    }
    if (err != ENOENT && err != ECONNREFUSED) {
      std::fprintf(stderr, "single_instance failed to notify - launching normally: %s\n", errno_text(err).c_str());
      return Outcome::Unprotected;
    }
    gchar* cwd = g_get_current_dir();
    cwd_ = cwd && g_utf8_validate(cwd, -1, nullptr) ? cwd : "";
    g_free(cwd);
    // Until the shell's own handlers exist, a terminating signal would end the
    // process before the socket file is removed.
    if (signal_watches_.empty()) watch_terminating_signals();
    switch (claim(err == ECONNREFUSED)) {
      case Claim::Listening:
        resume_accepting();
        return Outcome::Listening;
      case Claim::Failed:
        return Outcome::Unprotected;
      case Claim::Taken:
        break;
    }
  }
  std::fprintf(stderr, "single_instance failed to listen to other processes - launching normally: "
                       "the socket kept changing\n");
  return Outcome::Unprotected;
}

// The socket is bound, owner-only and listening under a private name before
// it appears at its path, so a copy that finds the path always finds
// a listener or a file left by a crash, never a socket about to listen. The
// mode is set with chmod on that private name rather than with umask, which
// is process-wide and other threads may be creating files.
SingleInstance::Claim SingleInstance::claim(bool replace_stale) {
  auto fail = [](int err) {
    std::fprintf(stderr, "single_instance failed to listen to other processes - launching normally: %s\n",
                 errno_text(err).c_str());
    return Claim::Failed;
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  std::string temp;
  for (int tries = 0;; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", g_random_int());
    temp = path_ + suffix;
    sockaddr_un addr{};
    if (!fill_address(temp, addr)) {
      ::close(fd);
      std::fprintf(stderr, "single_instance failed to listen to other processes - launching normally: "
                           "socket path too long\n");
      return Claim::Failed;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EADDRINUSE || tries == 8) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
  }
  struct stat st {};
  if (::chmod(temp.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 || ::stat(temp.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    return fail(err);
  }

  Claim result = Claim::Failed;
  int err = 0;
  auto place_new = [&] {
    if (::link(temp.c_str(), path_.c_str()) == 0) result = Claim::Listening;
    else if (errno == EEXIST) result = Claim::Taken;
    else err = errno;
  };
  if (!replace_stale) {
    place_new();
  } else {
    // Only one copy at a time decides that the file is stale; the others
    // then find its listener.
    ReplaceLock lock(path_, std::chrono::milliseconds(2000));
    int probe = connect_to(path_, limits_.send_timeout);
    int probe_err = errno;
    bool ours = probe >= 0 && same_user(probe);
    if (probe >= 0) ::close(probe);
    if (ours) {
      result = Claim::Taken;
    } else if (probe < 0 && probe_err == ENOENT) {
      place_new();
    } else if (probe >= 0 || probe_err == ECONNREFUSED) {
      if (::rename(temp.c_str(), path_.c_str()) == 0) result = Claim::Listening;
      else err = errno;
    } else {
      err = probe_err;
    }
  }
  ::unlink(temp.c_str());
  if (result != Claim::Listening) {
    ::close(fd);
    return result == Claim::Taken ? result : fail(err);
  }
  listen_fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return Claim::Listening;
}

void SingleInstance::watch_terminating_signals() {
  for (int sig : {SIGTERM, SIGINT})
    signal_watches_.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<SingleInstance*>(data);
          if (self->runtime_) self->runtime_->quit();
          else self->quit_requested_ = true;  // the shell quits as soon as its loop runs
          return G_SOURCE_CONTINUE;
        },
        this));
}

void SingleInstance::resume_accepting() {
  if (listen_fd_ >= 0 && accept_watch_ == 0 && backoff_timer_ == 0)
    accept_watch_ =
        g_unix_fd_add(listen_fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_accept), this);
}

void SingleInstance::pause_accepting() {
  if (accept_watch_) g_source_remove(accept_watch_);
  accept_watch_ = 0;
}

int SingleInstance::on_accept(int fd, unsigned, void* data) {
  auto* self = static_cast<SingleInstance*>(data);
  while (self->readers_.size() < static_cast<size_t>(self->limits_.max_readers)) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        self->backoff_ = std::chrono::milliseconds(0);
        return G_SOURCE_CONTINUE;
      }
      // Out of descriptors or memory: the connection stays queued and the
      // socket stays readable, so wait before trying again instead of
      // spinning on it.
      self->backoff_ = self->backoff_.count() == 0 ? self->limits_.accept_backoff_first
                                                   : std::min(self->backoff_ * 2, self->limits_.accept_backoff_max);
      std::fprintf(stderr, "single_instance: accepting failed: %s - trying again in %lld ms\n",
                   errno_text(err).c_str(), static_cast<long long>(self->backoff_.count()));
      self->accept_watch_ = 0;
      self->backoff_timer_ = g_timeout_add(
          static_cast<guint>(self->backoff_.count()),
          [](gpointer d) -> gboolean {
            auto* s = static_cast<SingleInstance*>(d);
            s->backoff_timer_ = 0;
            s->resume_accepting();
            return G_SOURCE_REMOVE;
          },
          self);
      return G_SOURCE_REMOVE;
    }
    self->backoff_ = std::chrono::milliseconds(0);
    if (!same_user(conn)) {
      std::fprintf(stderr, "single_instance: dropped a message from another user\n");
      ::close(conn);
      continue;
    }
    auto reader = std::make_unique<Reader>(Reader{self, conn, 0, 0, {}});
    reader->io_watch = g_unix_fd_add(conn, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable),
                                     reader.get());
    reader->timer = g_timeout_add(static_cast<guint>(self->limits_.reader_lifetime.count()),
                                  &SingleInstance::on_reader_expired, reader.get());
    self->readers_[conn] = std::move(reader);
  }
  // Enough readers: the rest wait in the queue until one finishes.
  self->accept_watch_ = 0;
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_reader_expired(void* data) {
  auto* r = static_cast<Reader*>(data);
  std::fprintf(stderr, "single_instance: an instance message did not end within %lld ms - dropped\n",
               static_cast<long long>(r->owner->limits_.reader_lifetime.count()));
  r->owner->finish(r->fd);
  return G_SOURCE_REMOVE;
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* r = static_cast<Reader*>(data);
  SingleInstance* self = r->owner;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r->bytes.append(buf, static_cast<size_t>(n));
      if (r->bytes.size() > self->limits_.max_message_bytes) {
        std::fprintf(stderr, "single_instance: instance message longer than %zu bytes - dropped\n",
                     self->limits_.max_message_bytes);
        break;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "single_instance: failed to read an instance message: %s\n", errno_text(errno).c_str());
    } else if (r->bytes.empty()) {
      // A connect-and-close probe (a copy checking for a listener): a start
      // always sends at least its program path.
    } else if (!is_utf8(r->bytes)) {
      std::fprintf(stderr, "single_instance: failed to read an instance message: not UTF-8\n");
    } else {
      std::vector<std::string> args = decode_instance_message(r->bytes);
      self->finish(fd);
      self->callback_(args, self->cwd_);
      return G_SOURCE_REMOVE;
    }
    break;
  }
  self->finish(fd);
  return G_SOURCE_REMOVE;
}

void SingleInstance::finish(int fd) {
  auto it = readers_.find(fd);
  if (it == readers_.end()) return;
  g_source_remove(it->second->io_watch);
  g_source_remove(it->second->timer);
  ::close(fd);
  readers_.erase(it);
  resume_accepting();
}

SingleInstance::~SingleInstance() {
  for (unsigned w : signal_watches_) g_source_remove(w);
  pause_accepting();
  if (backoff_timer_) g_source_remove(backoff_timer_);
  backoff_timer_ = 0;
  for (auto& [fd, r] : readers_) {
    g_source_remove(r->io_watch);
    g_source_remove(r->timer);
    ::close(fd);
  }
  readers_.clear();
  if (listen_fd_ >= 0) {
    // Only the file this copy made: if it was removed by hand and another
    // copy now listens at the path, that copy's file stays.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(listen_fd_);
  }
}

Plugin SingleInstance::plugin(std::shared_ptr<SingleInstance> self) {
  return {"single-instance", [self](Router&, Runtime& runtime) {
            self->runtime_ = &runtime;
            if (self->quit_requested_)
              g_idle_add(
                  [](gpointer data) -> gboolean {
                    static_cast<Runtime*>(data)->quit();
                    return G_SOURCE_REMOVE;
                  },
                  &runtime);
          }};
}

}  // namespace shell
