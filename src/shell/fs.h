#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "result.h"

namespace shell {

struct WriteOptions {
  mode_t mode = 0600;
  bool exact_mode = true;  // false: the mode is reduced by the umask, like open()
  bool durable = true;     // fsync before the rename
};
// Replaces the file at `path` with `data` so that a reader sees either the
// old or the new content, never a torn one: write a sibling, then rename.
Status write_file_atomic(const std::string& path, std::string_view data, WriteOptions options = {});
// Whole file as bytes, refused when larger than `max_bytes` (only that many
// plus one are ever read); Error carries the system's description.
Result<std::string> read_file(const std::string& path, std::size_t max_bytes);
// mkdir -p with the given mode (reduced by the umask); existing folders are fine.
Status make_dirs(const std::string& path, mode_t mode);
std::string errno_text(int err);
// Whole-text UTF-8 check that, unlike GLib's, accepts NUL characters.
bool is_utf8(std::string_view bytes);

}  // namespace shell
