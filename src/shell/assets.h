#pragma once
// The UI bundle compiled into the executable: each file Brotli-compressed,
// decoded when served. A path that names no file gives the entry document,
// so reloads and stray addresses land in the single-page UI.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  const std::uint8_t* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

class AssetTable {
 public:
  AssetTable(std::span<const Asset> assets, std::string_view entry = "/index.html")
      : assets_(assets), entry_(entry) {}

  // Exact match on the path (query and fragment already stripped), else the
  // entry document; nullptr only when the table has no entry document.
  const Asset* lookup(std::string_view path) const;
  const Asset* find(std::string_view path) const;
  std::span<const Asset> all() const { return assets_; }

 private:
  std::span<const Asset> assets_;
  std::string_view entry_;
};

Result<std::string> decode(const Asset& asset);
std::string_view mime_for_path(std::string_view path);

}  // namespace shell
