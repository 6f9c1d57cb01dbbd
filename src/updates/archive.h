#pragma once
// Unpacks an update archive (gzip-compressed tar, one top folder) into a
// fresh directory. Nothing lands outside that directory.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace updates {

struct ExtractLimits {
  // A signed archive is trusted, but a bomb must still not fill the disk.
  std::uint64_t max_total_bytes = 2ull << 30;
  std::uint64_t max_entries = 100000;
};

// Drops each entry's first path component and unpacks the rest under `dir`
// (files, folders, symbolic and hard links, with their modes and times).
shell::Status extract_archive(std::string_view archive, const std::string& dir, ExtractLimits limits = {});

// The path below the top folder, or an error for absolute paths and "..".
shell::Result<std::string> strip_top_folder(std::string_view entry_path);

}  // namespace updates
