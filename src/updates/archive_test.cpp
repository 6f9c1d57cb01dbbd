/*
 * Tests the unpacking of an update archive and the path stripping it relies on, against real
 * folders on disk. Each extraction test builds an archive in memory, unpacks it into `new` inside
 * a fresh parent folder, then reads the result back through the file system. Archives that must be
 * refused are rows of one table run by a single test body, which checks the reason given and that
 * nothing landed or leads outside. Further tests cover what must still be accepted, the mode bits
 * that are dropped and unpacking by folder handle.
 */
#include "archive.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using testing_support::Entry;
using testing_support::make_archive;

// A fresh folder to unpack into, inside a parent that also catches escapes.
class Extraction : public testing::Test {
 protected:
  void SetUp() override {
    parent_ = testing_support::fresh_dir("velmora-extract");
    // An empty parent_ would make dir_ "/new", at the root of the file system, so the set-up stops
    // first.
    ASSERT_FALSE(parent_.empty());
    dir_ = parent_ + "/new";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }
  // Everything under the parent other than the folder unpacked into.
  std::vector<std::string> outside() const {
    // Lists direct children only, which is where a path climbing one level out of dir_ lands:
    // `../escaped` would show up as parent_/escaped.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(parent_))
      if (e.path() != dir_) found.push_back(e.path().string());
    return found;
  }
  std::string parent_, dir_;
};

TEST_F(Extraction, DropsTheTopFolderAndKeepsModesTimesAndLinks) {
  // The hard link names its target with the top folder, as tar does, so extraction has to strip
  // both paths. `share/chain` may end at the link `share/link`, because target_passes_link objects
  // only to links before the last part of a target.
  auto archive = make_archive({{"velmora-1.2.0/", 'd', "", 0755},
                               {"velmora-1.2.0/velmora", 'f', "#!/bin/sh\n", 0755},
                               {"velmora-1.2.0/share/data.txt", 'f', "data", 0640},
                               {"velmora-1.2.0/share/link", 'l', "data.txt"},
                               {"velmora-1.2.0/share/up", 'l', "../velmora"},
                               {"velmora-1.2.0/share/chain", 'l', "link"},
                               {"velmora-1.2.0/hard", 'h', "velmora-1.2.0/velmora"}});
  ASSERT_TRUE(extract_archive(archive, dir_).ok());
  EXPECT_EQ(*shell::read_file(dir_ + "/velmora", 1 << 20), "#!/bin/sh\n");
  EXPECT_EQ(*shell::read_file(dir_ + "/share/link", 1 << 20), "data");
  EXPECT_EQ(*shell::read_file(dir_ + "/share/chain", 1 << 20), "data");
  EXPECT_EQ(*shell::read_file(dir_ + "/hard", 1 << 20), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/velmora").c_str(), &st), 0);
  // The exact mode holds under any umask because extraction sets ARCHIVE_EXTRACT_PERM.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  ASSERT_EQ(stat((dir_ + "/share/data.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/share/up"));
}

// `error` is a piece of the expected message. `name` becomes the test's suffix, so it must be
// unique and made of letters, digits and underscores.
struct Hostile {
  const char* name;
  std::vector<Entry> entries;
  const char* error;
};

// Extraction already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HostileArchives : public Extraction, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileArchives, AreRefusedAndWriteNothingOutside) {
  // The limits are lowered so that small archives reach them: the 2 MiB entry exceeds 1 MiB by its
  // header size, before any of its data is written, and the 51st of 60 entries exceeds 50.
  // max_depth keeps its default of 128.
  auto st = extract_archive(make_archive(GetParam().entries), dir_, {.max_total_bytes = 1 << 20, .max_entries = 50});
  ASSERT_FALSE(st.ok());
  // Matching the reason keeps a row from passing because some other check refused it.
  EXPECT_NE(st.error().message.find(GetParam().error), std::string::npos) << st.error().message;
  EXPECT_TRUE(outside().empty());
  // The absolute_path row aims here, beyond parent_, where outside() does not look.
  EXPECT_FALSE(fs::exists("/tmp/velmora-escaped"));
  // What a refusal leaves until it is removed leads nowhere outside either.
  const fs::path root = fs::canonical(dir_);
  std::error_code ec;
  // The iterator does not descend into linked folders, so a link to a parent cannot make the walk
  // endless.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code lc;
    // weakly_canonical follows links as far as the path exists and keeps the rest as text, so a
    // dangling link is judged too.
    const fs::path to = fs::weakly_canonical(it->path(), lc);
    if (lc) continue;  // a loop: leads nowhere
    // Paths compare part by part, so r reaches the end only when all of root leads `to`: with root
    // /p/new, /p/new/a passes, while /p and /p/newer do not.
    const auto [r, q] = std::mismatch(root.begin(), root.end(), to.begin(), to.end());
    EXPECT_TRUE(r == root.end()) << it->path() << " -> " << to;
  }
}

std::vector<Entry> many_entries(int n) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({"top/f" + std::to_string(i), 'f', "x"});
  return entries;
}

// Rows reach different checks. For symlink_climbing, `a/evil` starts at depth 1 and `../../..`
// takes it to 0, then -1, which is refused by text alone. In new_link_on_an_earlier_links_way both
// links pass by text; on the finished tree `a/sub` leads to the top, so the `../..` left in L
// climbs out. The loop passes by text as well and ends when resolves_inside exceeds kMaxLinkHops.
// too_deep has 129 folders and a file, 130 parts against 128.
INSTANTIATE_TEST_SUITE_P(
    Archive, HostileArchives,
    testing::Values(
        Hostile{"absolute_path", {{"/tmp/velmora-escaped", 'f', "x"}}, "absolute path"},
        Hostile{"dot_dot", {{"top/../../escaped", 'f', "x"}}, "parent-folder component"},
        Hostile{"dot_dot_first", {{"../escaped", 'f', "x"}}, "parent-folder component"},
        Hostile{"symlink_absolute", {{"top/evil", 'l', "/tmp"}}, "symbolic link pointing outside"},
        Hostile{"symlink_climbing", {{"top/a/evil", 'l', "../../.."}}, "symbolic link pointing outside"},
        Hostile{"hard_link_out", {{"top/evil", 'h', "../escaped"}}, "parent-folder component"},
        Hostile{"fifo", {{"top/pipe", 'p', ""}}, "unsupported type"},
        // `a/up` is the top folder itself, so `a/up/..` is the folder above it,
        // however harmless the link's own text looks.
        Hostile{"link_target_through_earlier_link",
                {{"top/a/", 'd', "", 0755}, {"top/a/up", 'l', ".."}, {"top/b", 'l', "a/up/.."}},
                "through a link made by an earlier entry"},
        Hostile{"path_through_earlier_link",
                {{"top/a/", 'd', "", 0755}, {"top/a/up", 'l', ".."}, {"top/a/up/x", 'f', "x"}},
                "through a link made by an earlier entry"},
        Hostile{"hard_link_through_earlier_link",
                {{"top/a/", 'd', "", 0755}, {"top/a/up", 'l', ".."}, {"top/data", 'f', "x"}, {"top/c", 'h', "top/a/up/data"}},
                "through a link made by an earlier entry"},
        // Each link looks harmless by its text when it comes; a later entry
        // changes what lies on its way.
        Hostile{"folder_on_an_earlier_links_way_turned_into_a_link",
                {{"top/a/sub/", 'd', "", 0755}, {"top/L", 'l', "a/sub/../.."}, {"top/a/sub", 'l', ".."}},
                "in place of an earlier link or an entry of another type"},
        Hostile{"new_link_on_an_earlier_links_way",
                {{"top/L", 'l', "a/sub/../.."}, {"top/a/", 'd', "", 0755}, {"top/a/sub", 'l', ".."}},
                "leads outside the program folder as unpacked: L"},
        Hostile{"link_on_an_earlier_links_way_retargeted",
                {{"top/a/", 'd', "", 0755}, {"top/M", 'l', "a/s/.."}, {"top/a/s", 'l', "b"}, {"top/a/s", 'l', ".."}},
                "in place of an earlier link or an entry of another type"},
        Hostile{"links_in_a_loop", {{"top/x", 'l', "y"}, {"top/y", 'l', "x"}}, "leads outside the program folder as unpacked"},
        Hostile{"file_in_place_of_a_folder", {{"top/a/", 'd', "", 0755}, {"top/a", 'f', "x"}},
                "in place of an earlier link or an entry of another type"},
        Hostile{"folder_in_place_of_a_file", {{"top/a", 'f', "x"}, {"top/a/", 'd', "", 0755}},
                "in place of an earlier link or an entry of another type"},
        Hostile{"file_in_place_of_a_link", {{"top/a", 'l', "b"}, {"top/a", 'f', "x"}},
                "in place of an earlier link or an entry of another type"},
        Hostile{"huge_entry", {{"top/big", 'f', std::string(2 << 20, 'x')}}, "unpacks to more than"},
        Hostile{"too_many_entries", many_entries(60), "more than 50 entries"},
        Hostile{"too_deep", {{"top/" + [] { std::string p; for (int i = 0; i < 129; ++i) p += "d/"; return p; }() + "f", 'f', "x"}},
                "more than 128 folders deep"}),
    [](const auto& row) { return std::string(row.param.name); });

// Links checked on the tree as written still take what a release holds:
// chains, links into folders that come later, a file written twice.
TEST_F(Extraction, LinksThatStayInsideAsWrittenAreKept) {
  // `share/up` starts at depth 1 and moves through 0, 1, 0, 1, 2 and back to 1, never below the
  // top, and ends at `share` itself. The png is stored under `share/icons`, not through the link
  // `icons`, so passes_link lets it by.
  auto archive = make_archive({{"top/lib/libx.so", 'l', "libx.so.1"},
                               {"top/lib/libx.so.1", 'l', "libx.so.1.2"},
                               {"top/lib/libx.so.1.2", 'f', "lib"},
                               {"top/icons", 'l', "share/icons"},
                               {"top/share/icons/a.png", 'f', "png"},
                               {"top/share/up", 'l', "../lib/../share/icons/.."},
                               {"top/notes", 'f', "first"},
                               {"top/notes", 'f', "second"},
                               {"top/dangling", 'l', "later/x"}});
  auto st = extract_archive(archive, dir_);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(*shell::read_file(dir_ + "/lib/libx.so", 1 << 20), "lib");
  EXPECT_EQ(*shell::read_file(dir_ + "/icons/a.png", 1 << 20), "png");
  EXPECT_EQ(*shell::read_file(dir_ + "/share/up/icons/a.png", 1 << 20), "png");
  // A regular file may replace a regular file, so the later entry wins.
  EXPECT_EQ(*shell::read_file(dir_ + "/notes", 1 << 20), "second");
  // resolves_inside takes missing parts as written, so a target that never arrives is no error.
  // The check looks at the link itself, since following it would find nothing.
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling"));
}

// What root unpacks must not become a way to run something with more rights.
TEST_F(Extraction, NoEntryKeepsASetuidOrSetgidBit) {
  auto archive = make_archive({{"top/", 'd', "", 0755},
                               {"top/suid", 'f', "x", 04755},
                               {"top/sgid", 'f', "x", 02755},
                               {"top/both", 'f', "x", 06711},
                               {"top/dir/", 'd', "", 02775},
                               {"top/dir/file", 'f', "x", 0640}});
  // The bits are dropped rather than refused: 04755 is written as 0755 and 02775 as 0775.
  ASSERT_TRUE(extract_archive(archive, dir_).ok());
  for (const char* name : {"suid", "sgid", "both", "dir", "dir/file"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 06000, 0u) << name;
  }
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/both").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // the rest of the mode stays
}

// Entries land below the folder's handle, wherever its path leads by then,
// and the caller's working folder is what it was.
TEST_F(Extraction, FollowsTheFolderHandleNotItsPath) {
  // Opened before the rename, so the handle stays with the folder that becomes `moved`.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string moved = parent_ + "/moved";
  ASSERT_EQ(rename(dir_.c_str(), moved.c_str()), 0);
  fs::create_directory(dir_);  // a stranger's folder under the old name
  char before[PATH_MAX], after[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  auto st = extract_archive(make_archive({{"top/a/b", 'f', "data"}, {"top/l", 'l', "a/b"}}), fd);
  // The handle remains the caller's to close; doing it before the assertion frees it on failure
  // too.
  close(fd);
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  // Unpacking enters the target folder on this very thread, so this shows that WorkingFolder went
  // back.
  EXPECT_STREQ(before, after);
  EXPECT_EQ(*shell::read_file(moved + "/a/b", 1 << 20), "data");
  EXPECT_EQ(*shell::read_file(moved + "/l", 1 << 20), "data");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// `.` adds no parts, so the link passes as staying inside. `sub` is then a recorded link, and
// passes_link refuses `sub/x` before its header reaches the disk writer.
TEST_F(Extraction, WritingThroughALinkInTheWayIsRefused) {
  // The link itself stays inside; what libarchive refuses is writing through it.
  auto st = extract_archive(make_archive({{"top/sub", 'l', "."}, {"top/sub/x", 'f', "x"}}), dir_);
  EXPECT_FALSE(st.ok());
}

TEST_F(Extraction, GarbageIsAnArchiveError) {
  auto st = extract_archive("this is not a tar.gz", dir_);
  ASSERT_FALSE(st.ok());
  // Tells a reading error from a failure to open dir_, whose message starts differently.
  EXPECT_NE(st.error().message.find("update archive"), std::string::npos);
}

TEST(StripTopFolder, Table) {
  EXPECT_EQ(*strip_top_folder("top/a/b"), "a/b");
  // "." parts are dropped before the first one is taken off, so `top` still counts as the top
  // folder.
  EXPECT_EQ(*strip_top_folder("./top/a"), "a");
  // An empty result is a success that stands for the top folder itself; extraction skips such an
  // entry.
  EXPECT_EQ(*strip_top_folder("top/"), "");
  EXPECT_EQ(*strip_top_folder("top//a/./b"), "a/b");
  EXPECT_FALSE(strip_top_folder("/top/a").ok());
  // Any ".." is refused, without working out where the path would end.
  EXPECT_FALSE(strip_top_folder("top/a/../../b").ok());
}

}  // namespace
}  // namespace updates
