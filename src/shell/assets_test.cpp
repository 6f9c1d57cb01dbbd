/*
 * Packs two small texts with the Brotli encoder and checks that the table finds them and that
 * decode gives their bytes back. The assets and the table only point into buffers of the fixture,
 * which therefore has to own the texts and the packed bytes for the length of a test. Tables
 * without an entry document and the MIME types are checked apart from the fixture.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the room in the buffer and comes back as the number of bytes written, to which the
  // vector is then cut.
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

class AssetTableTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and each step needs the one before:
  // texts, packed bytes, assets pointing at those bytes, and the table over the assets.
  std::string index_ = "<!doctype html><div id=\"root\"></div>";
  std::string script_ = "console.log('ß')";
  std::vector<std::uint8_t> a_ = compress(index_), b_ = compress(script_);
  std::vector<Asset> assets_ = {{"/index.html", a_.data(), a_.size(), index_.size()},
                                {"/assets/index-1.js", b_.data(), b_.size(), script_.size()}};
  AssetTable table_{assets_};
};

TEST_F(AssetTableTest, KnownPathsServeThemselvesEverythingElseTheEntry) {
  // Paths are compared as plain text: a trailing slash, dots or other case make a different path,
  // which gets the entry document.
  struct Row {
    const char* path;
    const char* served;
  } rows[] = {
      {"/assets/index-1.js", "/assets/index-1.js"}, {"/index.html", "/index.html"}, {"/", "/index.html"},
      {"", "/index.html"}, {"/player", "/index.html"}, {"/assets/", "/index.html"},
      {"/assets/index-1.js/", "/index.html"}, {"/../index.html", "/index.html"},
      {"/ASSETS/INDEX-1.JS", "/index.html"},
  };
  for (const Row& r : rows) {
    const Asset* a = table_.lookup(r.path);
    ASSERT_NE(a, nullptr) << r.path;
    EXPECT_EQ(a->path, r.served) << r.path;
  }
}

TEST_F(AssetTableTest, DecodesToTheOriginalBytes) {
  EXPECT_EQ(decode(*table_.find("/assets/index-1.js")).value(), script_);
  EXPECT_EQ(decode(*table_.lookup("/x")).value(), index_);
  Asset corrupt = assets_[0];
  // Three bytes are a cut-off stream, so the decoder itself reports failure.
  corrupt.size = 3;
  EXPECT_FALSE(decode(corrupt).ok());
  Asset wrong_size = assets_[0];
  // This stream is whole and decodes, but gives one byte less than announced.
  wrong_size.raw_size += 1;
  EXPECT_FALSE(decode(wrong_size).ok());
}

TEST(AssetTable, WithoutEntryNothingFallsBack) {
  AssetTable empty({});
  EXPECT_EQ(empty.lookup("/"), nullptr);
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mime_for_path("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_for_path("/assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for_path("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_for_path("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_for_path("/assets/open-sans.woff2"), "font/woff2");
  EXPECT_EQ(mime_for_path("/noext"), "application/octet-stream");
  // Only the end of the path counts; the .js in the middle is passed over.
  EXPECT_EQ(mime_for_path("/a.js.map.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace shell
