// Paths the web view asks of the app's scheme, looked up in an embedded
// bundle and decoded as the scheme handler serves them.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "shell/assets.h"

namespace {

// Looks up arbitrary bytes as a path in a small Brotli-packed bundle and checks that the result
// decodes to the original bytes. `paths`, `raw`, `packed` and `assets` run in parallel, so one
// index names the same file in all four. The bundle and its table are built on the first run and
// reused by later ones.
struct Bundle {
  std::vector<std::string> paths, raw, packed;
  std::vector<shell::Asset> assets;

  Bundle() {
    add("/index.html", "<!doctype html><div id=root></div><script src=/assets/index-4f2a.js></script>");
    add("/assets/index-4f2a.js", "console.log('velmora')");
    add("/assets/index-9c1e.css", "body{background:#191919}");
    add("/favicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    // The length is explicit because the bytes contain NULs; without it the string would end after
    // "wOF2".
    add("/fonts/icons.woff2", std::string("wOF2\0\1\0\0", 8));
    // Assets point into the `packed` strings, so they are made only after the last add, when no
    // vector growth can move those strings.
    for (std::size_t i = 0; i < paths.size(); ++i)
      assets.push_back({paths[i], reinterpret_cast<const std::uint8_t*>(packed[i].data()), packed[i].size(),
                        raw[i].size()});
  }
  void add(std::string path, std::string bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    // Holds the buffer's capacity going in and the compressed size coming out.
    std::size_t n = out.size();
    FUZZ_CHECK(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                     reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                                     reinterpret_cast<std::uint8_t*>(out.data())),
               "the fixture compresses");
    out.resize(n);
    paths.push_back(std::move(path));
    raw.push_back(std::move(bytes));
    packed.push_back(std::move(out));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bundle bundle;
  static const shell::AssetTable table(bundle.assets);
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const shell::Asset* asset = table.lookup(path);
  FUZZ_CHECK(asset != nullptr, "every path is served");
  const shell::Asset* exact = table.find(path);
  // For example, "/favicon.svg" must give its own asset, while an empty path must give
  // "/index.html".
  FUZZ_CHECK(asset == (exact ? exact : table.find("/index.html")), "a file by its exact path, else the entry document");
  auto body = shell::decode(*asset);
  // The pointer difference is the asset's index, which requires lookup to return an element of
  // bundle.assets itself.
  FUZZ_CHECK(body && *body == bundle.raw[static_cast<std::size_t>(asset - bundle.assets.data())], "served as embedded");
  FUZZ_CHECK(!shell::mime_for_path(asset->path).empty(), "a content type");
  (void)shell::mime_for_path(path);
  return 0;
}
