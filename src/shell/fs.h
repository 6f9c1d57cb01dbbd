#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "result.h"

namespace shell {

struct WriteOptions {
  mode_t mode = 0600;
  bool exact_mode = true;  // false: the mode is reduced by the umask, like open()
  bool durable = true;     // fsync before the rename
};
// Replaces the file at `path` with `data` so that a reader sees either the
// old or the new content, never a torn one: write a sibling, then rename
// (durable: the file and then its folder are synced).
Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions options = {});
// The sibling a write is made in: "<name>.tmp-<pid>".
inline constexpr std::string_view kTemporaryMark = ".tmp-";
// Removes the siblings that writes killed half-way left in `dir` (regular
// files named as above); only safe while no other copy writes there.
// Returns how many went.
std::size_t remove_temporaries(const std::string& dir);
// Whole file as bytes, refused when larger than `max_bytes` (only that many
// plus one are ever read) or when it is no regular file (a FIFO never blocks
// the open); Error carries the system's description.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes);
// Removes a folder and everything below it, following no link; a missing
// one is fine.
Status remove_tree(const std::string& path);
// mkdir -p with the given mode (reduced by the umask); existing folders are fine.
Status make_dirs(const std::string& path, mode_t mode);
std::string errno_text(int err);

// An exclusive lock on a folder for as long as this lives: flock on a lock
// file in it, let go when the process ends however it ends.
class FolderLock {
 public:
  enum class Outcome { Taken, Busy, Failed };
  // Takes the lock without waiting: Busy when another process holds it.
  static FolderLock take(const std::string& dir, std::string_view file_name);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();
  Outcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }  // the reason of Failed

 private:
  FolderLock(int fd, Outcome outcome, std::string error) : fd_(fd), outcome_(outcome), error_(std::move(error)) {}
  int fd_ = -1;
  Outcome outcome_;
  std::string error_;
};
// Whole-text UTF-8 check that, unlike GLib's, accepts NUL characters.
bool is_utf8(std::string_view bytes);

}  // namespace shell
