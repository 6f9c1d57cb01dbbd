/*
 * Exercises the cache reader and writer against the real file system. The fixture gives each of
 * its tests a private temporary folder, emptied before the test and deleted after it, and files()
 * points a new CacheFiles at a data directory inside it that does not exist yet. Tests go through
 * that object and also touch the disk directly, so a mistake that writing and reading share still
 * shows. The final tests turn to names: those refused without leaving a trace, and odd ones that
 * are accepted.
 */
#include "cache_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class CacheFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a "/": kept, it would make root_ a
    // subfolder and leave its parent behind after TearDown.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // "IsRefusedWithoutTouchingTheDisk/dotdot" becomes "IsRefusedWithoutTouchingTheDisk_dotdot", a
    // single folder name.
    std::replace(name.begin(), name.end(), '/', '_');
    // The process id separates test runs going on at the same time, the test name separates tests
    // within one run.
    root_ = fs::temp_directory_path() / ("velmora-cache-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set here. The refused-name tests rely on this folder being absent until a
    // command creates it.
    app_dir_ = root_ / "net.velmora.papp";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Reads in binary so bytes compare exactly. A file that cannot be opened also gives an empty
  // string, so an empty result alone does not prove that the file exists.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_, app_dir_;
  CacheFiles files() const { return CacheFiles(app_dir_.string()); }
};

TEST_F(CacheFilesTest, RoundTripKeepsExactBytes) {
  const std::string texts[] = {
      "{\"title\": \"Атака титанов\", \"emoji\": \"🎬\"}\n",  // non-ASCII and a trailing newline
      "",                                                    // empty data stays an empty file
      "not json at all\r\n\t",                               // the host never parses
      std::string("a\0b", 3),                                // a JSON "\u0000" arrives as a NUL byte
  };
  // All texts go to the same name, so the empty one also shows that a write replaces what the
  // previous round left.
  for (const std::string& text : texts) {
    ASSERT_TRUE(files().write_json("doc.json", text).ok());
    auto read = files().read_json("doc.json");
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->get<std::string>(), text);
    EXPECT_EQ(slurp(app_dir_ / "cache" / "doc.json"), text);
  }
}

// Overwriting in place without truncation would leave 4094 of the 4096 x characters behind the two
// new bytes; the size check would catch that.
TEST_F(CacheFilesTest, ShorterTextLeavesNoRemainderOfLonger) {
  ASSERT_TRUE(files().write_json("a.json", std::string(4096, 'x')).ok());
  ASSERT_TRUE(files().write_json("a.json", "[]").ok());
  EXPECT_EQ(files().read_json("a.json")->get<std::string>(), "[]");
  EXPECT_EQ(fs::file_size(app_dir_ / "cache" / "a.json"), 2u);
}

TEST_F(CacheFilesTest, NeverWrittenNameIsNotFound) {
  auto r = files().read_json("userinfo.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Файл не найден");
  EXPECT_TRUE(fs::is_directory(app_dir_ / "cache")) << "every call (re)creates the cache folder";
}

TEST_F(CacheFilesTest, DeletedCacheFolderIsRecreated) {
  ASSERT_TRUE(files().write_json("x.json", "1").ok());
  // The read below recreates the folder while building the path, then finds no file in it, so the
  // error is still "not found" and not one about the folder.
  fs::remove_all(app_dir_ / "cache");
  auto r = files().read_json("x.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Файл не найден");
  ASSERT_TRUE(files().write_json("x.json", "2").ok());
  EXPECT_EQ(files().read_json("x.json")->get<std::string>(), "2");
}

TEST_F(CacheFilesTest, InvalidUtf8IsAnError) {
  ASSERT_TRUE(files().write_json("bin.json", "").ok());
  // The earlier write is there to create the folder, which an ofstream does not do. The byte 0xff
  // never occurs in UTF-8, and the temporary stream is closed at the end of the statement, before
  // the read.
  std::ofstream(app_dir_ / "cache" / "bin.json", std::ios::binary) << "\xff\xfe{}";
  auto r = files().read_json("bin.json");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message, "Файл не найден");
  EXPECT_NE(r.error().message, "");
}

// stat succeeds on a folder, so the "not found" branch is passed and the error has to come from
// reading. The write fails because a file cannot be renamed over a folder.
TEST_F(CacheFilesTest, DirectoryInPlaceOfFileFailsWithSystemError) {
  fs::create_directories(app_dir_ / "cache" / "dir.json");
  auto r = files().read_json("dir.json");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("directory"), std::string::npos) << r.error().message;
  EXPECT_FALSE(files().write_json("dir.json", "x").ok());
}

TEST_F(CacheFilesTest, WriteIntoUnwritableFolderFailsWithSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permission bits";
  fs::create_directories(app_dir_ / "cache");
  fs::permissions(app_dir_ / "cache", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = files().write_json("a.json", "x");
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // folder locked.
  fs::permissions(app_dir_ / "cache", fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos);
}

TEST_F(CacheFilesTest, FailedWriteKeepsPreviousContent) {
  ASSERT_TRUE(files().write_json("keep.json", "old").ok());
  // A folder squatting on the temporary name makes the write fail part-way.
  fs::create_directories(app_dir_ / "cache" / ("keep.json.tmp-" + std::to_string(::getpid())) / "x");
  // The folder above spells out the temporary name used by shell::write_file_atomic. If that
  // naming changes, this write succeeds and the test has to follow.
  EXPECT_FALSE(files().write_json("keep.json", "new").ok());
  EXPECT_EQ(files().read_json("keep.json")->get<std::string>(), "old");
}

// Up to the bound a file goes both ways; one byte more is refused on the way
// in, keeping what was there, and on the way out when someone else wrote it.
TEST_F(CacheFilesTest, FilesEndAtTheSizeBound) {
  std::string text(kCacheFileMaxBytes, 'a');
  ASSERT_TRUE(files().write_json("big.json", text).ok());
  auto read = files().read_json("big.json");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->get<std::string>().size(), kCacheFileMaxBytes);

  // Now 33554433 bytes, one over the bound of 33554432. The size is checked before any path is
  // built, so the old file is not touched.
  text.push_back('a');
  auto refused = files().write_json("big.json", text);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("Файл кэша больше"), std::string::npos) << refused.error().message;
  EXPECT_EQ(fs::file_size(app_dir_ / "cache" / "big.json"), kCacheFileMaxBytes);

  // Appended directly because write_json would refuse this size; the read then has to stop at the
  // size that stat reports.
  std::ofstream(app_dir_ / "cache" / "big.json", std::ios::app) << 'a';
  EXPECT_FALSE(files().read_json("big.json").ok());
}

TEST_F(CacheFilesTest, UnknownDataDirectoryFailsTheCommandOnly) {
  CacheFiles none("");
  auto r = none.read_json("a.json");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the text free.
  EXPECT_EQ(r.error().message.rfind("Не удалось получить путь к AppData: ", 0), 0u);
}

TEST_F(CacheFilesTest, UncreatableCacheFolderFailsTheCommandOnly) {
  std::ofstream(root_ / "file") << "x";
  // A regular file stands where a parent folder is needed, so the cache folder below it cannot be
  // made, even by root.
  CacheFiles blocked((root_ / "file" / "net.velmora.papp").string());
  auto r = blocked.write_json("a.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("Не удалось создать папку cache: ", 0), 0u) << r.error().message;
}

// The name is a std::string so that it can hold a NUL byte; the label becomes part of the test
// name, where such characters are not allowed.
struct NameCase {
  const char* label;
  std::string name;
};

class HostileNameTest : public CacheFilesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileNameTest, IsRefusedWithoutTouchingTheDisk) {
  const std::string& name = GetParam().name;
  auto w = files().write_json(name, "pwned");
  auto r = files().read_json(name);
  ASSERT_FALSE(w.ok());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message, "Файл не найден");
  EXPECT_FALSE(fs::exists(app_dir_)) << "nothing may be created for a refused name";
  for (auto& entry : fs::recursive_directory_iterator(root_))
    ADD_FAILURE() << "unexpected file " << entry.path();
}

// The NUL case passes its length, 15, by hand. Built from the bare literal, the string would end
// after "a.json" and be an ordinary, accepted name.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    ::testing::Values(NameCase{"empty", ""}, NameCase{"dot", "."}, NameCase{"dotdot", ".."},
                      NameCase{"parent", "../escape.json"}, NameCase{"deep_parent", "../../../tmp/x"},
                      NameCase{"absolute", "/etc/passwd"}, NameCase{"subfolder", "sub/x.json"},
                      NameCase{"trailing_slash", "x.json/"},
                      NameCase{"nul", std::string("a.json\0/../../x", 15)}),
    [](const auto& row) { return std::string(row.param.label); });

// Only the exact names "." and ".." are special; dots elsewhere, non-ASCII letters and even a lone
// space are accepted.
TEST(CacheFileNames, OrdinaryNamesAreSingleComponents) {
  for (const char* ok : {"userinfo.json", "home_0.json", "..hidden", "a..b", "файл.json", " "})
    EXPECT_TRUE(CacheFiles::is_single_component(ok)) << ok;
}

}  // namespace
}  // namespace velmora
