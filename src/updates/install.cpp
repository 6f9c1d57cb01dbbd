#include "install.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "manifest.h"
#include "minisign.h"
#include "shell/fs.h"

namespace updates {

using shell::Error;
using shell::Result;
using shell::Status;

namespace {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder below `dir_fd`, never through a link.
Fd open_dir_at(int dir_fd, const std::string& name) {
  return Fd(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Error failed_errno(const std::string& what, int err) { return Error::failed(what + ": " + shell::errno_text(err)); }

// Permission answers that send the install to the administrator step.
bool denied(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The names in a folder, read before any of them is changed.
Result<std::vector<std::string>> names_in(int dir_fd) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    int err = errno;
    if (fd >= 0) close(fd);
    return failed_errno("cannot list a folder", err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  closedir(d);
  if (err != 0) return failed_errno("cannot list a folder", err);
  return names;
}

// Deeper than any tree the installer makes (the archive's own depth bound);
// a walk holds one handle per level.
constexpr int kMaxWalkDepth = 160;

// Removes `name` below `dir_fd` with all it holds, by handle: links are
// removed, never followed. Best effort; what stays is found next time.
void remove_tree_at(int dir_fd, const std::string& name, int depth = 0) {
  Fd fd = open_dir_at(dir_fd, name);
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP) unlinkat(dir_fd, name.c_str(), 0);
    return;
  }
  if (depth < kMaxWalkDepth) {
    // A folder the archive made read-only is emptied all the same.
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    if (auto names = names_in(fd.get())) {
      for (const std::string& n : *names) {
        struct stat est;
        if (fstatat(fd.get(), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode))
          remove_tree_at(fd.get(), n, depth + 1);
        else
          unlinkat(fd.get(), n.c_str(), 0);
      }
    }
  }
  unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Every entry below `dir_fd`: to `owner` when there is one (links
// themselves, not what they name), then to the disk.
Status finish_tree(int dir_fd, const Owner* owner, int depth = 0) {
  if (depth >= kMaxWalkDepth) return Error::failed("the new program folder is too deep");
  auto names = names_in(dir_fd);
  if (!names) return names.error();
  for (const std::string& n : *names) {
    struct stat st;
    if (fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed_errno("cannot look at " + n, errno);
    if (owner && fchownat(dir_fd, n.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0)
      return failed_errno("cannot give " + n + " its owner", errno);
    if (S_ISDIR(st.st_mode)) {
      Fd sub = open_dir_at(dir_fd, n);
      if (!sub) return failed_errno("cannot open " + n, errno);
      if (Status s = finish_tree(sub.get(), owner, depth + 1); !s) return s;
      if (fsync(sub.get()) != 0) return failed_errno("cannot write " + n + " to disk", errno);
    } else if (S_ISREG(st.st_mode)) {
      Fd f(openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!f || fsync(f.get()) != 0) return failed_errno("cannot write " + n + " to disk", errno);
    }
  }
  return shell::ok_status();
}

Status not_a_program_folder(const std::string& dir) {
  return Error::failed("The folder " + dir + " is not a Velmora program folder (it has no " + kProgramMarker +
                       " marker); an update replaces only a folder installed with make install, so nothing was changed.");
}

// Nobody but root may own or write it: a folder another user may write lets
// that user swap what lies below it, and a group- or world-writable one
// (a sticky /tmp too) lets others plant names in it.
Status root_alone(int fd, const std::string& what) {
  struct stat st;
  if (fstat(fd, &st) != 0) return failed_errno("cannot look at " + what, errno);
  if (st.st_uid != 0) return Error::failed(what + " is not owned by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Error::failed(what + " may be written by others than root");
  return shell::ok_status();
}

// The marker below the folder handle `dir_fd`; as root it must be root's alone.
Status check_marker_at(int dir_fd, const std::string& dir, bool root) {
  Fd fd(openat(dir_fd, kProgramMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  bool ok = false;
  if (fd) {
    struct stat st;
    char buf[256];
    ssize_t n = 0;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == kProgramMarkerText.size())
      n = read(fd.get(), buf, sizeof buf);
    ok = n == static_cast<ssize_t>(kProgramMarkerText.size()) &&
         std::string_view(buf, static_cast<std::size_t>(n)) == kProgramMarkerText;
  }
  if (!ok) return not_a_program_folder(dir);
  if (root) return root_alone(fd.get(), dir + "/" + kProgramMarker);
  return shell::ok_status();
}

// Opens the absolute `path` one folder at a time from "/", each root's alone.
Result<Fd> open_root_owned_dir(const std::string& path) {
  Fd cur(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return failed_errno("cannot open /", errno);
  if (Status s = root_alone(cur.get(), "/"); !s) return s.error();
  std::string sofar;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return Error::failed("the path " + path + " is not plain");
    sofar += "/" + part;
    Fd next = open_dir_at(cur.get(), part);
    if (!next) return failed_errno("cannot open " + sofar, errno);
    if (Status s = root_alone(next.get(), sofar); !s) return s.error();
    cur = std::move(next);
  }
  return cur;
}

// Reads the caller's regular file once, never through a link. The path is
// looked at before anything opens it: opening a device or a FIFO as root
// may block or act, so only the very file seen (by its handle) is opened.
Result<std::string> read_archive_file(const std::string& path, std::uint64_t bound) {
  Fd where(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!where) return failed_errno("cannot open the update archive " + path, errno);
  struct stat seen;
  if (fstat(where.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
    return Error::failed("the update archive " + path + " is not a regular file");
  Fd fd(open(("/proc/self/fd/" + std::to_string(where.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed_errno("cannot open the update archive " + path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode))
    return Error::failed("the update archive " + path + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > bound)
    return Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed_errno("cannot read the update archive", errno);
    if (n == 0) break;
    // The file may grow after fstat; the bound holds for what is read.
    if (bytes.size() + static_cast<std::size_t>(n) > bound)
      return Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The caller's archive, read by a child process with the caller's identity
// (user, group and groups): as root, the step must never open a path that
// its caller could not open, nor tell whether a file exists where the caller
// may not look. What the child hands back is bytes, verified like any.
Result<std::string> read_archive_as(uid_t caller, const std::string& path, std::uint64_t bound) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(caller, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error::failed("the calling user " + std::to_string(caller) + " is unknown");
  const gid_t gid = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) return Error::failed("cannot list the calling user's groups");
  }
  groups.resize(static_cast<std::size_t>(count));

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failed_errno("cannot read the update archive", errno);
  Fd from(fds[0]), to(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return failed_errno("cannot read the update archive", errno);
  if (pid == 0) {
    // Nothing of root's stays with the child: no handle of the folders above
    // the program, and no way for the caller to look into it.
    const int out = 3;
    if (to.get() != out && dup2(to.get(), out) != out) _exit(1);
    close_range(out + 1, ~0u, 0);
    prctl(PR_SET_DUMPABLE, 0);
    auto send = [&](char tag, std::string_view text) {
      while (!text.empty() || tag) {
        std::string_view chunk = tag ? std::string_view(&tag, 1) : text;
        ssize_t n = write(out, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        if (tag) tag = 0;
        else text.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(caller, caller, caller) != 0 ||
        (caller != 0 && (setuid(0) == 0 || geteuid() != caller))) {
      send('E', "cannot take the calling user's identity");
      _exit(1);
    }
    auto bytes = read_archive_file(path, bound);
    if (!bytes) send('E', bytes.error().message);
    else send('A', *bytes);
    _exit(0);
  }
  to.reset();
  // Bounded in size and in time: a file system of the caller's that stalls
  // a read ends the step, not hangs it.
  std::string got;
  const std::uint64_t limit = bound + 1 + 4096;
  const gint64 deadline = g_get_monotonic_time() + kArchiveReadSeconds * G_USEC_PER_SEC;
  std::optional<Error> broke;
  char chunk[64 * 1024];
  for (;;) {
    const gint64 left = deadline - g_get_monotonic_time();
    struct pollfd pfd{from.get(), POLLIN, 0};
    int ready = left > 0 ? poll(&pfd, 1, static_cast<int>(left / 1000) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      broke = Error::failed("reading the update archive took longer than " + std::to_string(kArchiveReadSeconds) + " s");
      break;
    }
    ssize_t n = read(from.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (got.size() + static_cast<std::size_t>(n) > limit) {
      broke = Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
      break;
    }
    got.append(chunk, static_cast<std::size_t>(n));
  }
  if (broke) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (broke) return *broke;
  if (!got.empty() && got[0] == 'E') return Error::failed(got.substr(1));
  if (got.empty() || got[0] != 'A' || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error::failed("cannot read the update archive as the calling user");
  if (got.size() - 1 > bound) return Error::failed("the update archive is larger than " + std::to_string(bound) + " bytes");
  return got.substr(1);
}

// A program folder by its handles: the folder that holds it, its name there
// (and that folder's path, for messages).
struct Place {
  int parent;
  std::string name;
  std::string parent_path;
};

// Puts back a program folder that a swap cut short left set aside, then
// removes a half-unpacked folder and, when the program folder is there, the
// old version (the one that runs has started).
void settle_at(const Place& at) {
  const std::string aside = previous_folder_name(at.name);
  struct stat st;
  if (fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    Fd old = open_dir_at(at.parent, aside);
    if (old && check_marker_at(old.get(), aside, false) && renameat(at.parent, aside.c_str(), at.parent, at.name.c_str()) == 0)
      fsync(at.parent);
  }
  remove_tree_at(at.parent, new_folder_name(at.name));
  if (fstatat(at.parent, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    remove_tree_at(at.parent, aside);
}

struct Replaced {
  Status status = shell::ok_status();
  bool denied = false;  // nothing was changed; the administrator step may do it
};

// Unpacks beside the program folder (one file system, so both renames are
// plain renames), writes the new tree to disk, then swaps the folders. The
// old one stays set aside under a fixed name: a swap cut short between the
// renames is put back by settle_at.
Replaced replace_folder(std::string_view archive, const Place& at, int program_fd, const InstallOps& ops) {
  const std::string fresh = new_folder_name(at.name), aside = previous_folder_name(at.name);
  settle_at(at);
  struct stat old;
  if (fstat(program_fd, &old) != 0) return {failed_errno("cannot look at the installed program", errno)};
  // 1. A fresh folder only its maker may enter until it is finished.
  if (mkdirat(at.parent, fresh.c_str(), 0700) != 0) {
    int err = errno;
    return {failed_errno("cannot create a folder in " + at.parent_path, err), denied(err)};
  }
  auto fail = [&](Error e) -> Replaced {
    remove_tree_at(at.parent, fresh);
    return {std::move(e)};
  };
  Fd dir = open_dir_at(at.parent, fresh);
  if (!dir) return fail(failed_errno("cannot open the new folder", errno));

  // 2. Unpack; a failure here has not touched the installed program.
  if (Status st = extract_archive(archive, dir.get(), ops.limits); !st) return fail(st.error());
  // The new folder must be one the next update may replace in turn.
  if (!check_marker_at(dir.get(), fresh, false))
    return fail(Error::failed(std::string("the update archive does not carry the program folder marker ") + kProgramMarker));
  // Root unpacked as root; the tree takes the old folder's owner, the top
  // folder last, and everything reaches the disk before the swap.
  const Owner owner{old.st_uid, old.st_gid};
  const bool root = geteuid() == 0;
  if (Status st = finish_tree(dir.get(), root ? &owner : nullptr); !st) return fail(st.error());
  if (root && fchown(dir.get(), owner.uid, owner.gid) != 0) return fail(failed_errno("cannot give the new folder its owner", errno));
  if (fchmod(dir.get(), old.st_mode & 07777) != 0) return fail(failed_errno("cannot give the new folder its mode", errno));
  if (fsync(dir.get()) != 0 || fsync(at.parent) != 0) return fail(failed_errno("cannot write the new program to disk", errno));

  // 3. Set the installed program aside.
  if (int err = ops.rename(at.parent, at.name, aside); err != 0) {
    Replaced r = fail(failed_errno("cannot set the installed program aside", err));
    r.denied = denied(err);
    return r;
  }
  if (ops.between_renames) ops.between_renames();

  // 4. Move the new folder in; put the old one back if that fails.
  if (int move_err = ops.rename(at.parent, fresh, at.name); move_err != 0) {
    if (ops.rename(at.parent, aside, at.name) != 0)
      return {Error::failed("cannot move the new program into place (" + shell::errno_text(move_err) +
                            "), and the previous one stays at " + at.parent_path + "/" + aside)};
    fsync(at.parent);
    return fail(failed_errno("cannot move the new program into place", move_err));
  }
  if (fsync(at.parent) != 0) return {failed_errno("the new program is in place but not yet on disk", errno)};
  // 5. Its time says when it was installed (a touch, by handle).
  futimens(dir.get(), nullptr);
  return {};
}

// The administrator step: the archive goes to a private file, and the
// program in install mode takes it from there and trusts none of it.
Status install_elevated(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops) {
  if (ops.elevated_program.empty() || !ops.run_elevated) return Error::failed(kElevatedMoveFailed);
  std::string spool = (ops.spool_dir.empty() ? std::string(g_get_tmp_dir()) : ops.spool_dir) + "/velmora-update-XXXXXX";
  int fd = g_mkstemp_full(spool.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Error::failed("cannot keep the update archive for the administrator step: " + shell::errno_text(errno));
  std::string_view rest = archive.bytes;
  bool written = true;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  int err = errno;
  close(fd);
  if (!written) {
    g_unlink(spool.c_str());
    return Error::failed("cannot keep the update archive for the administrator step: " + shell::errno_text(err));
  }
  // No key travels: the install mode has its own built in.
  const bool ok = ops.run_elevated({ops.elevated_program, kInstallModeFlag, program_dir, spool, archive.signature});
  g_unlink(spool.c_str());
  return ok ? shell::ok_status() : Status(Error::failed(kElevatedMoveFailed));
}

// "/a/b/c" -> {"/a/b", "c"}; "/c" -> {"/", "c"}.
std::pair<std::string, std::string> split_folder(const std::string& dir) {
  std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return {".", dir};
  return {slash == 0 ? "/" : dir.substr(0, slash), dir.substr(slash + 1)};
}

}  // namespace

std::string previous_folder_name(const std::string& name) { return "." + name + ".previous"; }
std::string new_folder_name(const std::string& name) { return "." + name + ".update-new"; }

InstallOps default_install_ops() {
  InstallOps ops;
  ops.rename = [](int dir_fd, const std::string& from, const std::string& to) {
    return renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
  };
  ops.run_elevated = [](const std::vector<std::string>& args) {
    std::vector<const char*> argv{"pkexec"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr))
      return false;
    return g_spawn_check_wait_status(status, nullptr) != FALSE;
  };
  // Fixed now: once an update has replaced the folder, /proc/self/exe no
  // longer names a file.
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe)) ops.elevated_program = exe;
  return ops;
}

std::optional<uid_t> parse_caller_uid(const char* text) {
  if (!text || !*text || std::strlen(text) > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (v >= static_cast<std::uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(v);
}

InstallTrust running_program_trust(std::string_view built_in_key, std::string_view version) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return {std::string(built_in_key), n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string(),
          std::string(version), parse_caller_uid(std::getenv("PKEXEC_UID"))};
}

Result<std::string> program_folder() {
  char exe[PATH_MAX];
  if (!realpath("/proc/self/exe", exe)) return Error::failed("Failed to determine updater package extract path.");
  std::string path(exe);
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return Error::failed("Failed to determine updater package extract path.");
  return path.substr(0, slash);
}

Status check_program_folder(const std::string& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return not_a_program_folder(dir);
  return check_marker_at(fd.get(), dir, false);
}

void settle_earlier_update(const std::string& program_dir) {
  auto [parent_path, name] = split_folder(program_dir);
  Fd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  Fd folder = open_dir_at(parent.get(), name);
  // A marked folder, or none where a marked one was set aside.
  if (folder ? !check_marker_at(folder.get(), program_dir, false) : errno != ENOENT) return;
  settle_at({parent.get(), name, parent_path});
}

Status install_update(const SignedArchive& archive, const std::string& program_dir, const InstallOps& ops) {
  auto [parent_path, name] = split_folder(program_dir);
  Fd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return not_a_program_folder(program_dir);
  const Place at{parent.get(), name, parent_path};
  settle_earlier_update(program_dir);
  Fd folder = open_dir_at(parent.get(), name);
  if (!folder) return not_a_program_folder(program_dir);
  if (Status st = check_marker_at(folder.get(), program_dir, false); !st) return st;
  // Only a parent we may write keeps the whole install on this side; the
  // new folder never goes elsewhere, where a rename would cross file systems.
  if (faccessat(parent.get(), ".", W_OK, AT_EACCESS) == 0) {
    Replaced r = replace_folder(archive.bytes, at, folder.get(), ops);
    if (!r.denied) return r.status;
  }
  return install_elevated(archive, program_dir, ops);
}

int run_install_mode(const std::vector<std::string>& args, const InstallTrust& trust, const InstallOps& ops) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "velmora: the update was not installed: %s\n", why.c_str());
    return 1;
  };
  if (args.size() != 3) return fail(std::string("usage: velmora ") + kInstallModeFlag + " PROGRAM_DIR ARCHIVE SIGNATURE");
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  if (trust.pubkey.empty()) return fail("this build has no update key built in");
  // The folder is the running executable's, never one the caller picks.
  const std::string& exe = trust.executable;
  if (exe.empty() || exe.front() != '/' || exe.ends_with(" (deleted)")) return fail("cannot tell where this program lies");
  auto [program_dir, exe_name] = split_folder(exe);
  if (args[0] != program_dir) return fail(args[0] + " is not the folder of this program (" + program_dir + ")");
  auto [parent_path, name] = split_folder(program_dir);
  if (name.empty()) return fail("this program does not lie in a folder of its own");

  auto parent = open_root_owned_dir(parent_path);
  if (!parent) return fail(parent.error().message);
  Fd folder = open_dir_at(parent->get(), name);
  if (!folder) return fail("cannot open " + program_dir + ": " + shell::errno_text(errno));
  if (Status st = root_alone(folder.get(), program_dir); !st) return fail(st.error().message);
  if (Status st = check_marker_at(folder.get(), program_dir, true); !st) return fail(st.error().message);
  struct stat st;
  if (fstatat(folder.get(), exe_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return fail(exe + " is not a file of the program folder");
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return fail(exe + " is not root's alone");

  // These bytes, read once with the caller's rights, are the only ones
  // verified and unpacked.
  if (!trust.caller) return fail("the administrator step runs through pkexec, which names its caller (PKEXEC_UID)");
  auto bytes = read_archive_as(*trust.caller, args[1], kMaxArchiveBytes);
  if (!bytes) return fail(bytes.error().message);
  auto comment = verify_minisign(*bytes, trust.pubkey, args[2]);
  if (!comment) return fail(comment.error().message);
  // The signature vouches for one release of one platform; an older one, by
  // the same key, must not replace the running version.
  auto running = parse_version(trust.version);
  if (!running) return fail("cannot tell which version this program is: " + running.error().message);
  if (Status claim = check_signed_release(*comment, std::string(os_word()) + "-" + std::string(arch_word()), *running, nullptr);
      !claim)
    return fail(claim.error().message);
  Replaced r = replace_folder(*bytes, {parent->get(), name, parent_path}, folder.get(), ops);
  if (!r.status) return fail(r.status.error().message);
  return 0;
}

}  // namespace updates
