#pragma once
// Unpacks an update archive (gzip-compressed tar, one top folder) into a
// fresh directory. Nothing lands outside that directory, no entry keeps a
// setuid or setgid bit, and a failed write is an error where it happens.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace updates {

struct ExtractLimits {
  // A signed archive is trusted, but a bomb must still not fill the disk.
  std::uint64_t max_total_bytes = 2ull << 30;
  std::uint64_t max_entries = 100000;
  // Folders below the top one; what walks the tree later holds one handle
  // per level.
  std::uint64_t max_depth = 128;
};

// Drops each entry's first path component and unpacks the rest below the
// folder `dir_fd` (files, folders, symbolic and hard links, with their modes
// less 06000, and their times). Every path is taken relative to that handle,
// never from the folder's own path, so it is safe to run as root.
shell::Status extract_archive(std::string_view archive, int dir_fd, ExtractLimits limits = {});
// The same below the folder at `dir`.
shell::Status extract_archive(std::string_view archive, const std::string& dir, ExtractLimits limits = {});

// The path below the top folder, or an error for absolute paths and "..".
shell::Result<std::string> strip_top_folder(std::string_view entry_path);

}  // namespace updates
