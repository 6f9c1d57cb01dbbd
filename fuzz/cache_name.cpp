// File names the page gives the cache commands (read_json, write_json).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cache_files.h"
#include "check.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velmora::CacheFiles cache(fuzz_temp_dir());
  static const fs::path folder = fs::path(fuzz_temp_dir()) / "cache";
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto path = cache.file_path(name);
  FUZZ_CHECK(bool(path) == velmora::CacheFiles::is_single_component(name), "the name check decides");
  if (!path) return 0;
  // Accepted names stay directly in the cache folder, as the name given.
  fs::path p(*path);
  FUZZ_CHECK(p.parent_path() == folder, "an accepted name is directly in the cache folder");
  FUZZ_CHECK(p.filename().string() == name, "the file has the given name");
  FUZZ_CHECK(p.lexically_normal().parent_path() == folder, "no component leads elsewhere");
  // The round trip through the disk, for names the system can hold.
  if (name.size() <= 255) {
    auto wrote = cache.write_json(name, "{\"x\":1}");
    if (wrote) {
      auto read = cache.read_json(name);
      FUZZ_CHECK(read && read->get<std::string>() == "{\"x\":1}", "a written cache file reads back");
      fs::remove(p);
    }
  }
  return 0;
}
