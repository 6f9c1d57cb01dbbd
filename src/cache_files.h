#pragma once
// The cache files of the UI: plain text files directly in <app data>/cache,
// addressed by a single file-name component.
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace velmora {

extern const char* const kFileNotFound;  // "Файл не найден"
// A cache file is read and written up to this size; past it the command
// fails and the file on disk stays as it was.
inline constexpr std::size_t kCacheFileMaxBytes = 32u << 20;
// The largest file goes through the bridge in one message, with its envelope.
static_assert(kCacheFileMaxBytes + (1u << 20) <= shell::kMaxMessageBytes);

class CacheFiles {
 public:
  // `app_data_dir` empty means it could not be determined.
  explicit CacheFiles(std::string app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

  // The path of `filename` inside the (re)created cache folder. A name that is
  // not exactly one path component is refused before the disk is touched.
  shell::Result<std::string> file_path(std::string_view filename) const;
  shell::Result<shell::Json> read_json(std::string_view filename) const;
  shell::Result<shell::Json> write_json(std::string_view filename, std::string_view data) const;

  static bool is_single_component(std::string_view name);

 private:
  std::string app_data_dir_;
};

}  // namespace velmora
