/*
 * Exercises the file helpers on real files in a scratch folder that each test gets empty. Calls
 * that might block, or that need a second process, run in a forked child whose exit status carries
 * the verdict back.
 */
#include "shell/fs.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace shell {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's folders; the
    // removal that follows clears what a crashed run with the same id left.
    dir_ = fs::temp_directory_path() / ("velmora-fs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Runs `body` in a child process, which a hang cannot take the test run with:
// the exit status when it ended within `seconds`, -1 when it had to be killed.
template <typename Body>
int in_child_within(Body body, int seconds) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors the child inherited from the test
  // program.
  if (pid == 0) ::_exit(body());
  // Each second is 100 polls of 10 ms, so a limit of 10 seconds allows 1000 polls.
  for (int waited = 0; waited < seconds * 100; ++waited) {
    int status = 0;
    // WNOHANG returns at once while the child still runs. A child ended by a signal has no exit
    // status and also gives -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(FsTest, AFifoIsRefusedAtOnceNotWaitedOn) {
  const std::string fifo = at("cookies.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing ever opens the FIFO for writing, so a plain blocking open would wait without end.
  int status = in_child_within(
      [&] {
        auto r = read_file(fifo, 1024);
        // 0 stands for the expected refusal; success or any other message gives 1.
        return !r && r.error().message == "not a regular file" ? 0 : 1;
      },
      10);
  EXPECT_EQ(status, 0) << "-1: the read hung on the FIFO";
}

TEST_F(FsTest, ReadsARegularFileAndRefusesAFolder) {
  std::ofstream(at("a.json")) << "{}";
  auto r = read_file(at("a.json"), 16);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{}");
  fs::create_directories(at("folder"));
  // A folder can be opened read-only, so the refusal comes from the file type check that follows
  // the open.
  EXPECT_FALSE(read_file(at("folder"), 16).ok());
}

// One directory entry and whether the clean-up should take it; the name becomes part of the test's
// name.
struct TemporaryRow {
  const char* name;
  const char* entry;
  enum Kind { File, Folder, Link } kind;
  bool removed;
};

class RemoveTemporaries : public FsTest, public ::testing::WithParamInterface<TemporaryRow> {};

TEST_P(RemoveTemporaries, RemovesOnlyTheSiblingsOfKilledWrites) {
  const TemporaryRow& row = GetParam();
  const std::string path = at(row.entry);
  std::ofstream(at("cookies.json")) << "[]";
  switch (row.kind) {
    case TemporaryRow::File: std::ofstream(path) << "half"; break;
    case TemporaryRow::Folder: fs::create_directories(path); break;
    // The link points at a real regular file, so a check that followed links would take it for a
    // leftover and remove it.
    case TemporaryRow::Link: fs::create_symlink(at("cookies.json"), path); break;
  }
  EXPECT_EQ(remove_temporaries(dir_.string()), row.removed ? 1u : 0u);
  // symlink_status looks at the entry itself, not at what a link points to.
  EXPECT_EQ(fs::exists(fs::symlink_status(path)), !row.removed);
  EXPECT_TRUE(fs::exists(at("cookies.json"))) << "the real file stays";
}

// In "cookies.json.tmp-4242" the mark sits at index 12 and only digits follow, so it goes. In
// ".tmp-42" the mark is at index 0 with no file name before it, so it stays.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveTemporaries,
    ::testing::Values(TemporaryRow{"OursOfAKilledWrite", "cookies.json.tmp-4242", TemporaryRow::File, true},
                      TemporaryRow{"NoPid", "cookies.json.tmp-", TemporaryRow::File, false},
                      TemporaryRow{"NotOnlyDigits", "cookies.json.tmp-42x", TemporaryRow::File, false},
                      TemporaryRow{"OnlyTheMark", ".tmp-42", TemporaryRow::File, false},
                      TemporaryRow{"AFolderOfThatName", "cache.tmp-42", TemporaryRow::Folder, false},
                      TemporaryRow{"ALinkOfThatName", "window.json.tmp-42", TemporaryRow::Link, false},
                      TemporaryRow{"AnotherFile", "notes.txt", TemporaryRow::File, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsTest, AWriteLeavesNoTemporaryAndAFailedOneIsAnError) {
  ASSERT_TRUE(write_file_atomic(at("cookies.json"), "[1]").ok());
  // Nothing is left to remove because the rename turned the sibling into the real file.
  EXPECT_EQ(remove_temporaries(dir_.string()), 0u);
  // The write does not create folders, so opening the sibling already fails.
  EXPECT_FALSE(write_file_atomic(at("missing/cookies.json"), "[1]").ok());
}

TEST_F(FsTest, AFolderLockIsHeldUntilItsOwnerGoes) {
  // The optional lets the test end the lock's life at a chosen point.
  std::optional<FolderLock> first(FolderLock::take(dir_.string(), "lock"));
  ASSERT_EQ(first->outcome(), FolderLock::Outcome::Taken);
  // Another open of the file, as a second copy makes it.
  EXPECT_EQ(FolderLock::take(dir_.string(), "lock").outcome(), FolderLock::Outcome::Busy);
  // Another process too: the lock is the file's, not this process's.
  EXPECT_EQ(in_child_within([&] { return FolderLock::take(dir_.string(), "lock").outcome() == FolderLock::Outcome::Busy ? 0 : 1; }, 10), 0);
  // Destroying the owner closes the descriptor, which lets the lock go; the lock file itself stays
  // in the folder.
  first.reset();
  EXPECT_EQ(FolderLock::take(dir_.string(), "lock").outcome(), FolderLock::Outcome::Taken);
  // Taking a lock creates the lock file but not its folder, and that is reported as Failed, not
  // Busy.
  EXPECT_EQ(FolderLock::take(at("missing"), "lock").outcome(), FolderLock::Outcome::Failed);
}

TEST_F(FsTest, RemoveTreeTakesAFolderWithoutFollowingLinks) {
  fs::create_directories(at("keep"));
  std::ofstream(at("keep/precious")) << "x";
  fs::create_directories(at("old/a/b"));
  std::ofstream(at("old/a/b/segment")) << "x";
  // If the removal followed this link, it would delete the file in the kept folder.
  fs::create_directory_symlink(at("keep"), at("old/link"));
  ASSERT_TRUE(remove_tree(at("old")).ok());
  EXPECT_FALSE(fs::exists(at("old")));
  EXPECT_TRUE(fs::exists(at("keep/precious")));
  EXPECT_TRUE(remove_tree(at("old")).ok()) << "a missing folder is fine";
}

}  // namespace
}  // namespace shell
