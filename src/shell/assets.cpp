/*
 * Finds embedded files by path, unpacks them and names their MIME type. lookup falls back to the
 * entry document, and the asset it gives can go straight to decode. mime_for_path sees only the
 * text it is given: for /player it says application/octet-stream, although lookup serves
 * /index.html there.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace shell {

const Asset* AssetTable::find(std::string_view path) const {
  for (const Asset& a : assets_)
    if (a.path == path) return &a;
  return nullptr;
}

const Asset* AssetTable::lookup(std::string_view path) const {
  if (path.empty() || path == "/") return find(entry_);
  if (const Asset* a = find(path)) return a;
  return find(entry_);
}

Result<std::string> decode(const Asset& asset) {
  std::string out(asset.raw_size, '\0');
  size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // The buffer has exactly raw_size bytes. A stream that holds more fails in the decoder; one that
  // holds less succeeds with a smaller out_size, which the second test catches.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.raw_size)
    return Error::failed("corrupt embedded asset " + std::string(asset.path));
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
  };
  // The size test keeps the subtraction from wrapping for paths shorter than the extension. Case
  // counts, so .PNG gets the fallback type.
  for (const Row& r : rows)
    if (path.size() >= r.ext.size() && path.substr(path.size() - r.ext.size()) == r.ext) return r.mime;
  return "application/octet-stream";
}

}  // namespace shell
