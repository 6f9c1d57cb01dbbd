#include "fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::failed(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// The folder that holds `path` ("." for a bare name).
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rename is durable only once the folder's entry is on disk too.
Status sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::failed(errno_text(errno));
  Status st = ::fsync(fd) == 0 ? ok_status() : Error::failed(errno_text(errno));
  ::close(fd);
  return st;
}

bool is_temporary_name(std::string_view name) {
  auto at = name.rfind(kTemporaryMark);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = name.substr(at + kTemporaryMark.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions o) {
  std::string tmp = path + std::string(kTemporaryMark) + std::to_string(::getpid());
  // Never follow or reuse whatever sits at the temporary name.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.exact_mode ? 0600 : o.mode);
  if (fd < 0) return Error::failed(errno_text(errno));
  // open() applies the umask; owner-only files must stay exactly owner-only.
  Status st = !o.exact_mode || ::fchmod(fd, o.mode) == 0 ? write_all(fd, data)
                                                         : Error::failed(errno_text(errno));
  if (st && o.durable && ::fsync(fd) != 0) st = Error::failed(errno_text(errno));
  if (::close(fd) != 0 && st) st = Error::failed(errno_text(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::failed(errno_text(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return o.durable ? sync_folder(folder_of(path)) : st;
}

FolderLock FolderLock::take(const std::string& dir, std::string_view file_name) {
  std::string path = dir + "/" + std::string(file_name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FolderLock(-1, Outcome::Failed, path + ": " + errno_text(errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd, Outcome::Taken, "");
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return FolderLock(-1, Outcome::Busy, "");
    return FolderLock(-1, Outcome::Failed, path + ": " + errno_text(err));
  }
}

FolderLock::FolderLock(FolderLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), outcome_(o.outcome_), error_(std::move(o.error_)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status remove_tree(const std::string& path) {
  struct stat top {};
  if (::lstat(path.c_str(), &top) != 0) return errno == ENOENT ? ok_status() : Error::failed(errno_text(errno));
  auto remove = [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : -1; };
  // Children first, links as links.
  if (::nftw(path.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS) != 0) return Error::failed(errno_text(errno));
  return ok_status();
}

std::size_t remove_temporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!is_temporary_name(e->d_name)) continue;
    // Only files: a folder or anything else of that name is not ours.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so a FIFO planted at the path cannot hold the open (or the
  // read) forever; then only a regular file is read at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::failed(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::failed(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder answers as read() would have; a FIFO, device or socket never
    // gets that far.
    return Error::failed(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the bound tells a file at the bound from a larger one.
    std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::failed(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return Error::failed("file larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nul = bytes.find('\0');
    std::string_view chunk = bytes.substr(0, nul);
    if (!chunk.empty() && !g_utf8_validate_len(chunk.data(), chunk.size(), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::failed("empty path");
  // The common case, an existing folder, costs one system call.
  if (struct stat existing {}; ::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return ok_status();
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Error::failed(errno_text(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::failed(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error::failed(errno_text(ENOTDIR));
  return ok_status();
}

}  // namespace shell
