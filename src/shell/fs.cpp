#include "fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <glib.h>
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
}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions o) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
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
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::failed(errno_text(errno));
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
