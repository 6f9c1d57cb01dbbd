#include "install.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using testing_support::make_archive;

const std::string kMarker = std::string(kProgramMarkerText);

const std::string kNewArchive = make_archive({{"other-name/", 'd', "", 0755},
                                              {"other-name/velmora", 'f', "new program", 0755},
                                              {"other-name/.velmora-program", 'f', kMarker},
                                              {"other-name/lib/data", 'f', "new data"}});
// What a process of the user puts in the archive's place during the prompt.
const std::string kSwappedArchive = make_archive({{"other-name/", 'd', "", 0755},
                                                  {"other-name/velmora", 'f', "swapped program", 04755},
                                                  {"other-name/.velmora-program", 'f', kMarker}});

std::string read(const std::string& path) {
  auto r = shell::read_file(path, 1 << 20);
  return r ? *r : "<" + r.error().message + ">";
}

// Every file's text below `dir`, to look for bytes that must not be there.
std::string all_text(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) all += read(it->path().string());
  return all;
}

// An installed program folder with its old contents, inside a scratch parent.
class Install : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    keys_ = testing_support::fresh_dir("velmora-install-keys");
    ASSERT_EQ(std::system(("minisign -G -W -p " + keys_ + "/k.pub -s " + keys_ + "/k.sec >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(keys_, ec);
  }
  void SetUp() override {
    parent_ = testing_support::fresh_dir("velmora-install");
    ASSERT_FALSE(parent_.empty());
    make_program(parent_ + "/velmora");
    ops_ = default_install_ops();
    ops_.run_elevated = [this](const std::vector<std::string>& argv) {
      elevated_.push_back(argv);
      return false;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }
  void make_program(const std::string& dir) {
    program_ = dir;
    fs::create_directories(program_ + "/lib");
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/velmora", "old program").ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/lib/data", "old data").ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/" + kProgramMarker, kMarker, {.mode = 0644}).ok());
    fs::permissions(program_, fs::perms(0751));
  }
  SignedArchive signed_archive(const std::string& bytes) {
    const std::string file = keys_ + "/archive.tar.gz";
    EXPECT_TRUE(shell::write_file_atomic(file, bytes).ok());
    EXPECT_EQ(std::system(("minisign -S -s " + keys_ + "/k.sec -m " + file + " >/dev/null 2>&1").c_str()), 0);
    signature_ = testing_support::b64(read(file + ".minisig"));
    pubkey_ = testing_support::b64(read(keys_ + "/k.pub"));
    return {bytes, signature_, pubkey_};
  }
  void expect_old_program_intact() {
    EXPECT_EQ(read(program_ + "/velmora"), "old program");
    EXPECT_EQ(read(program_ + "/lib/data"), "old data");
  }
  void expect_new_program() {
    EXPECT_EQ(read(program_ + "/velmora"), "new program");
    EXPECT_EQ(read(program_ + "/lib/data"), "new data");
    EXPECT_TRUE(check_program_folder(program_).ok());
  }
  // Only the program folder is left beside it: the temporary folders are gone.
  void expect_no_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{fs::path(program_).filename().string()});
  }
  // rename(2) failing with `err` at call number `at` (1-based).
  static InstallOps failing_rename(InstallOps ops, int* count, int at, int err) {
    ops.rename = [count, at, err](const std::string& from, const std::string& to) {
      if (++*count == at) return err;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    return ops;
  }
  void fail_rename_at(int at, int err) { ops_ = failing_rename(ops_, &renames_, at, err); }
  // The administrator step as pkexec would run it, in this process; `during`
  // is what happens while the prompt is open.
  void elevate_in_process(std::function<void(const std::vector<std::string>&)> during = {}) {
    ops_.run_elevated = [this, during](const std::vector<std::string>& argv) {
      elevated_.push_back(argv);
      if (during) during(argv);
      EXPECT_EQ(argv.at(0), ops_.elevated_program);
      EXPECT_EQ(argv.at(1), kInstallModeFlag);
      return run_install_mode({argv.begin() + 2, argv.end()}, root_ops_) == 0;
    };
  }

  static inline std::string keys_;
  std::string parent_, program_, signature_, pubkey_;
  InstallOps ops_;
  InstallOps root_ops_ = default_install_ops();
  int renames_ = 0;
  std::vector<std::vector<std::string>> elevated_;
};

TEST_F(Install, ReplacesTheFolderUnderItsOwnNameAndCleansUp) {
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  expect_new_program();
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_TRUE(elevated_.empty());
  expect_no_leftovers();
}

struct Fault {
  const char* name;
  int rename_call;  // 0: no rename fault
  int err;
  const char* archive_kind;  // "good", "bad" or "unmarked"
  const char* error;
};

class InstallFaults : public Install, public testing::WithParamInterface<Fault> {};

TEST_P(InstallFaults, LeaveTheOldProgramInPlace) {
  if (GetParam().rename_call) fail_rename_at(GetParam().rename_call, GetParam().err);
  const std::string kind = GetParam().archive_kind;
  std::string archive = kNewArchive;
  if (kind == "bad") archive = make_archive({{"top/../../x", 'f', "x"}});
  if (kind == "unmarked") archive = make_archive({{"top/", 'd', "", 0755}, {"top/velmora", 'f', "new program", 0755}});
  auto st = install_update(signed_archive(archive), program_, ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find(GetParam().error), std::string::npos) << st.error().message;
  expect_old_program_intact();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFaults,
    testing::Values(Fault{"unpack_fails", 0, 0, "bad", "parent-folder component"},
                    // A folder without the marker could never be updated again.
                    Fault{"archive_without_marker", 0, 0, "unmarked", "does not carry the program folder marker"},
                    Fault{"set_aside_fails", 1, EBUSY, "good", "cannot set the installed program aside"},
                    Fault{"elevated_move_cancelled", 1, EACCES, "good", kElevatedMoveFailed},
                    Fault{"move_in_fails", 2, EXDEV, "good", "cannot move the new program into place"}),
    [](const auto& row) { return std::string(row.param.name); });

// A folder that holds the executable among other things is not ours to
// replace: the single executable copied to ~/.local/bin, say.
struct Unmarked {
  const char* name;
  std::function<void(const std::string& dir, const std::string& scratch)> marker;
};

class NotTheProgramsFolder : public Install, public testing::WithParamInterface<Unmarked> {};

TEST_P(NotTheProgramsFolder, IsRefusedAndNothingChanges) {
  fs::remove(program_ + "/" + kProgramMarker);
  GetParam().marker(program_, keys_);
  ASSERT_TRUE(shell::write_file_atomic(program_ + "/other-tool", "another program").ok());
  ASSERT_TRUE(shell::write_file_atomic(program_ + "/notes.txt", "someone's notes").ok());
  fail_rename_at(1, EACCES);  // would reach the administrator step
  auto st = install_update(signed_archive(kNewArchive), program_, ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("is not a Velmora program folder"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find(program_), std::string::npos);
  expect_old_program_intact();
  EXPECT_EQ(read(program_ + "/other-tool"), "another program");
  EXPECT_EQ(read(program_ + "/notes.txt"), "someone's notes");
  EXPECT_TRUE(elevated_.empty());
  EXPECT_EQ(renames_, 0);
  expect_no_leftovers();
  // The administrator step checks the same on its own.
  const std::string spool = keys_ + "/spool.tar.gz";
  ASSERT_TRUE(shell::write_file_atomic(spool, kNewArchive).ok());
  EXPECT_EQ(run_install_mode({program_, spool, signature_, pubkey_}, root_ops_), 1);
  fs::remove(spool);
  expect_old_program_intact();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Marker, NotTheProgramsFolder,
    testing::Values(Unmarked{"missing", [](const std::string&, const std::string&) {}},
                    Unmarked{"other_text",
                             [](const std::string& d, const std::string&) {
                               (void)shell::write_file_atomic(d + "/" + kProgramMarker, "velmora\n");
                             }},
                    Unmarked{"text_with_more_after",
                             [](const std::string& d, const std::string&) {
                               (void)shell::write_file_atomic(d + "/" + kProgramMarker, kMarker + "x");
                             }},
                    Unmarked{"a_folder",
                             [](const std::string& d, const std::string&) { fs::create_directory(d + "/" + kProgramMarker); }},
                    // A link would let the marker of one folder vouch for another.
                    Unmarked{"a_link_to_a_good_marker",
                             [](const std::string& d, const std::string& scratch) {
                               (void)shell::write_file_atomic(scratch + "/good-marker", kMarker);
                               fs::create_symlink(scratch + "/good-marker", d + "/" + kProgramMarker);
                             }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, PermissionDeniedRunsTheInstallModeAsAdministrator) {
  fail_rename_at(1, EACCES);
  ops_.spool_dir = parent_;
  std::string spool;
  elevate_in_process([&](const std::vector<std::string>& argv) { spool = argv.at(3); });
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  ASSERT_EQ(elevated_.size(), 1u);
  EXPECT_EQ(elevated_[0], (std::vector<std::string>{ops_.elevated_program, kInstallModeFlag, program_, spool, signature_, pubkey_}));
  expect_new_program();
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_FALSE(fs::exists(spool));
  expect_no_leftovers();
}

// Paths go to the administrator step as arguments of their own: no
// character in them can change what runs.
TEST_F(Install, AHostileFolderNameIsJustAName) {
  const std::string pwned = parent_ + "/pwned";
  fs::remove_all(program_);
  make_program(parent_ + "/it's $(touch " + pwned + ") `touch " + pwned + "`; rm -rf ~");
  fail_rename_at(1, EACCES);
  elevate_in_process();
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  expect_new_program();
  EXPECT_FALSE(fs::exists(pwned));
}

// What a process of the user does to the waiting archive while the password
// prompt is open. Whatever it is, the administrator step installs only bytes
// it verified itself, or nothing.
struct Swap {
  const char* name;
  std::function<void(const std::string& spool, const std::string& scratch)> act;
};

class SwapDuringThePrompt : public Install, public testing::WithParamInterface<Swap> {};

TEST_P(SwapDuringThePrompt, NeverReachesTheProgramFolder) {
  fail_rename_at(1, EACCES);
  ops_.spool_dir = parent_;
  elevate_in_process([](const std::vector<std::string>& argv) { GetParam().act(argv.at(3), keys_); });
  auto st = install_update(signed_archive(kNewArchive), program_, ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kElevatedMoveFailed);
  expect_old_program_intact();
  EXPECT_EQ(all_text(program_).find("swapped"), std::string::npos);
  std::error_code ec;
  fs::remove(keys_ + "/swapped", ec);
}

INSTANTIATE_TEST_SUITE_P(
    Prompt, SwapDuringThePrompt,
    testing::Values(
        Swap{"other_bytes", [](const std::string& spool, const std::string&) { (void)shell::write_file_atomic(spool, kSwappedArchive); }},
        Swap{"bytes_appended",
             [](const std::string& spool, const std::string&) {
               (void)shell::write_file_atomic(spool, kNewArchive + kSwappedArchive);
             }},
        Swap{"a_link_to_other_bytes",
             [](const std::string& spool, const std::string& scratch) {
               (void)shell::write_file_atomic(scratch + "/swapped", kSwappedArchive);
               fs::remove(spool);
               fs::create_symlink(scratch + "/swapped", spool);
             }},
        // A pipe that nobody writes must not hold the administrator step.
        Swap{"a_pipe", [](const std::string& spool, const std::string&) {
               fs::remove(spool);
               mkfifo(spool.c_str(), 0600);
             }}),
    [](const auto& row) { return std::string(row.param.name); });

// The administrator step's own faults: each leaves the old program.
struct ModeFault {
  const char* name;
  int rename_call;
  int err;
  const char* signature_kind;  // "good", "other" (of other bytes) or "none"
};

class InstallModeFaults : public Install, public testing::WithParamInterface<ModeFault> {};

TEST_P(InstallModeFaults, PutTheOldProgramBack) {
  int renames = 0;
  if (GetParam().rename_call) root_ops_ = failing_rename(root_ops_, &renames, GetParam().rename_call, GetParam().err);
  const std::string spool = keys_ + "/spool.tar.gz";
  const std::string kind = GetParam().signature_kind;
  signed_archive(kind == "other" ? kSwappedArchive : kNewArchive);
  ASSERT_TRUE(shell::write_file_atomic(spool, kNewArchive).ok());
  std::vector<std::string> args{program_, spool, signature_, pubkey_};
  if (kind == "none") args.pop_back();
  EXPECT_EQ(run_install_mode(args, root_ops_), 1);
  expect_old_program_intact();
  expect_no_leftovers();
  if (GetParam().rename_call) {
    EXPECT_EQ(renames, GetParam().rename_call + 1);  // the old folder went back
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mode, InstallModeFaults,
    testing::Values(ModeFault{"move_in_fails_after_the_old_was_set_aside", 2, EXDEV, "good"},
                    ModeFault{"move_in_denied_after_the_old_was_set_aside", 2, EACCES, "good"},
                    ModeFault{"signature_of_other_bytes", 0, 0, "other"},
                    ModeFault{"arguments_missing", 0, 0, "none"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, TheAdministratorStepKeepsTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give files to another owner";
  ASSERT_EQ(lchown(program_.c_str(), 65534, 65534), 0);
  const std::string spool = keys_ + "/spool.tar.gz";
  signed_archive(kNewArchive);
  ASSERT_TRUE(shell::write_file_atomic(spool, kNewArchive).ok());
  ASSERT_EQ(run_install_mode({program_, spool, signature_, pubkey_}, root_ops_), 0);
  expect_new_program();
  for (const std::string& p : {program_, program_ + "/velmora", program_ + "/lib/data"}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
}

// A program in a folder whose parent only the administrator may write, with
// the temporary folder on another file system: the rename into $TMPDIR that
// used to fail with EXDEV must not stand between the user and the prompt.
class AcrossFileSystems : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    // A mount namespace of this process's own, so no mount outlives the test.
    static const std::string why = [] {
      if (unshare(CLONE_NEWNS) != 0) return "cannot make a mount namespace: " + std::string(std::strerror(errno));
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make mounts private: " + std::string(std::strerror(errno));
      return std::string();
    }();
    if (!why.empty()) GTEST_SKIP() << why;
    spool_ = testing_support::fresh_dir("velmora-spool");
    ASSERT_EQ(mount("tmpfs", spool_.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    ASSERT_EQ(mount(parent_.c_str(), parent_.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted_ = true;
    ops_.spool_dir = spool_;
  }
  void TearDown() override {
    if (mounted_) {
      umount2(parent_.c_str(), MNT_DETACH);
      umount2(spool_.c_str(), MNT_DETACH);
      fs::remove_all(spool_);
    }
    Install::TearDown();
  }
  void parent_read_only(bool ro) {
    ASSERT_EQ(mount(nullptr, parent_.c_str(), nullptr, MS_REMOUNT | MS_BIND | (ro ? MS_RDONLY : 0), nullptr), 0)
        << std::strerror(errno);
  }
  std::string spool_;
  bool mounted_ = false;
};

TEST_F(AcrossFileSystems, AReadOnlyParentGoesToTheAdministratorStep) {
  struct stat a, b;
  ASSERT_EQ(stat(spool_.c_str(), &a), 0);
  ASSERT_EQ(stat(parent_.c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev);
  parent_read_only(true);
  // Root has the rights the user lacks: the folder is writable for the step.
  elevate_in_process([this](const std::vector<std::string>& argv) {
    EXPECT_EQ(fs::path(argv.at(3)).parent_path(), spool_);
    parent_read_only(false);
  });
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  EXPECT_EQ(elevated_.size(), 1u);
  expect_new_program();
  expect_no_leftovers();
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(AcrossFileSystems, AWritableParentNeverUsesTheOtherFileSystem) {
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  EXPECT_TRUE(elevated_.empty());
  expect_new_program();
  expect_no_leftovers();
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(AcrossFileSystems, ACancelledPromptLeavesTheReadOnlyFolder) {
  parent_read_only(true);
  auto st = install_update(signed_archive(kNewArchive), program_, ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kElevatedMoveFailed);
  EXPECT_EQ(elevated_.size(), 1u);
  expect_old_program_intact();
  EXPECT_TRUE(fs::is_empty(spool_));
}

}  // namespace
}  // namespace updates
