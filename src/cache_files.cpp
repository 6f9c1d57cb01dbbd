#include "cache_files.h"

#include <cerrno>

#include <glib.h>
#include <sys/stat.h>

#include "shell/fs.h"

namespace velmora {

const char* const kFileNotFound = "Файл не найден";

namespace {
shell::Error too_large() {
  return shell::Error::failed("Файл кэша больше " + std::to_string(kCacheFileMaxBytes) + " байт");
}
}  // namespace

bool CacheFiles::is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

shell::Result<std::string> CacheFiles::file_path(std::string_view filename) const {
  if (!is_single_component(filename))
    return shell::Error::failed("Недопустимое имя файла: \"" + std::string(filename) +
                                "\" (ожидается одно имя без папок)");
  // These two used to end the whole program; a cache command now fails with
  // the same text instead, and the UI carries on without its cache.
  if (app_data_dir_.empty()) return shell::Error::failed("Не удалось получить путь к AppData: unknown data directory");
  std::string dir = app_data_dir_ + "/cache";
  if (auto st = shell::make_dirs(dir, 0777); !st)
    return shell::Error::failed("Не удалось создать папку cache: " + st.error().message);
  return dir + "/" + std::string(filename);
}

shell::Result<shell::Json> CacheFiles::read_json(std::string_view filename) const {
  auto path = file_path(filename);
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return shell::Error::failed(kFileNotFound);
  if (st.st_size > static_cast<off_t>(kCacheFileMaxBytes)) return too_large();
  auto bytes = shell::read_file(*path, kCacheFileMaxBytes);
  if (!bytes) return bytes.error();
  if (!shell::is_utf8(*bytes))
    return shell::Error::failed("stream did not contain valid UTF-8");
  return shell::Json(std::move(bytes).value());
}

shell::Result<shell::Json> CacheFiles::write_json(std::string_view filename, std::string_view data) const {
  if (data.size() > kCacheFileMaxBytes) return too_large();
  auto path = file_path(filename);
  if (!path) return path.error();
  // Written beside and renamed over: a failed write (full disk) leaves the
  // previous content, never a truncated file.
  auto st = shell::write_file_atomic(*path, data, {.mode = 0666, .exact_mode = false, .durable = false});
  if (!st) return st.error();
  return shell::Json(nullptr);
}

}  // namespace velmora
