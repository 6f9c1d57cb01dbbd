#include "install.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <sched.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <algorithm>
#include <filesystem>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using testing_support::make_archive;

const std::string kMarker = std::string(kProgramMarkerText);
const std::string kOldProgram = "#!/bin/sh\necho old program\n";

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

// What a program prints when it runs.
std::string run(const std::string& program) {
  std::string out;
  if (FILE* p = popen(("'" + program + "' 2>&1").c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A mount namespace of this process's own (its one test thread), so no
// mount outlives the test; "" when there is one, else why not.
const std::string& private_mounts() {
  static const std::string why = [] {
    if (unshare(CLONE_NEWNS) != 0) return "cannot make a mount namespace: " + std::string(std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "cannot make mounts private: " + std::string(std::strerror(errno));
    return std::string();
  }();
  return why;
}

// What the child of `fork` did: its exit status, or -signal.
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Every file's text below `dir`, to look for bytes that must not be there.
std::string all_text(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) all += read(it->path().string());
  return all;
}

// An installed program folder with its old contents. As root, it lies in a
// tmpfs of this process's own at /mnt, so that it and every folder above it
// are root's alone, as the administrator step asks; elsewhere in /tmp.
class Install : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    keys_ = testing_support::fresh_dir("velmora-install-keys");
    for (const char* k : {"k", "other"})
      ASSERT_EQ(std::system(("minisign -G -W -p " + keys_ + "/" + k + ".pub -s " + keys_ + "/" + k + ".sec >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(keys_, ec);
  }
  void SetUp() override {
    if (geteuid() == 0 && private_mounts().empty()) {
      ASSERT_EQ(mount("tmpfs", kRoot, "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
      root_place_ = true;
      parent_ = std::string(kRoot) + "/opt";
      ASSERT_EQ(mkdir(parent_.c_str(), 0755), 0);
    } else {
      parent_ = testing_support::fresh_dir("velmora-install");
    }
    ASSERT_FALSE(parent_.empty());
    make_program(parent_ + "/velmora");
    ops_ = default_install_ops();
    ops_.run_elevated = [this](const std::vector<std::string>& argv) {
      elevated_.push_back(argv);
      return false;
    };
  }
  void TearDown() override {
    if (root_place_) {
      umount2(kRoot, MNT_DETACH);
    } else {
      std::error_code ec;
      fs::remove_all(parent_, ec);
    }
  }
  void make_program(const std::string& dir) {
    program_ = dir;
    fs::create_directories(program_ + "/lib");
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/velmora", kOldProgram, {.mode = 0755}).ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/lib/data", "old data").ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/" + kProgramMarker, kMarker, {.mode = 0644}).ok());
    fs::permissions(program_, fs::perms(0751));
  }
  // Signed as the release script signs version 0.5.0 of this platform, or
  // with another trusted comment.
  SignedArchive signed_archive(const std::string& bytes, const char* key = "k",
                               const std::optional<std::string>& comment = testing_support::release_comment("0.5.0")) {
    const std::string file = keys_ + "/archive.tar.gz";
    EXPECT_TRUE(shell::write_file_atomic(file, bytes).ok());
    EXPECT_EQ(std::system(("minisign -S -s " + keys_ + "/" + key + ".sec -m " + file +
                           testing_support::comment_option(comment) + " >/dev/null 2>&1").c_str()), 0);
    signature_ = testing_support::b64(read(file + ".minisig"));
    pubkey_ = testing_support::b64(read(keys_ + "/k.pub"));
    return {bytes, signature_};
  }
  // A signed archive waiting where the user's copy leaves it.
  std::string spool(const std::string& bytes, const char* key = "k",
                    const std::optional<std::string>& comment = testing_support::release_comment("0.5.0")) {
    signed_archive(bytes, key, comment);
    const std::string path = keys_ + "/spool.tar.gz";
    EXPECT_TRUE(shell::write_file_atomic(path, bytes).ok());
    return path;
  }
  // What the administrator step trusts: the key built in, its own folder.
  // Called by root itself unless a test names another caller.
  InstallTrust root_trust() const {
    return {testing_support::b64(read(keys_ + "/k.pub")), program_ + "/velmora", "0.4.5", 0};
  }
  void expect_old_program_intact() {
    EXPECT_EQ(read(program_ + "/velmora"), kOldProgram);
    EXPECT_EQ(read(program_ + "/lib/data"), "old data");
  }
  void expect_new_program() {
    EXPECT_EQ(read(program_ + "/velmora"), "new program");
    EXPECT_EQ(read(program_ + "/lib/data"), "new data");
    EXPECT_TRUE(check_program_folder(program_).ok());
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Only the program folder is left beside it: nothing half-done stays.
  void expect_no_leftovers() { EXPECT_EQ(beside(), std::vector<std::string>{"velmora"}); }
  // After an update: the old version waits beside it until the new one starts.
  void expect_old_set_aside() {
    EXPECT_EQ(beside(), (std::vector<std::string>{".velmora.previous", "velmora"}));
    EXPECT_EQ(read(parent_ + "/.velmora.previous/velmora"), kOldProgram);
  }
  // renameat(2) failing with `err` at call number `at` (1-based).
  static InstallOps failing_rename(InstallOps ops, int* count, int at, int err) {
    ops.rename = [count, at, err](int dir, const std::string& from, const std::string& to) {
      if (++*count == at) return err;
      return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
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
      return run_install_mode({argv.begin() + 2, argv.end()}, root_trust(), root_ops_) == 0;
    };
  }

  static constexpr const char* kRoot = "/mnt";
  static inline std::string keys_;
  bool root_place_ = false;
  std::string parent_, program_, signature_, pubkey_;
  InstallOps ops_;
  InstallOps root_ops_ = default_install_ops();
  int renames_ = 0;
  std::vector<std::vector<std::string>> elevated_;
};

// The administrator step's tests run as root, as pkexec runs it.
#define NEED_ROOT()                                                                                              \
  if (!root_place_)                                                                                              \
  GTEST_SKIP() << "the administrator step runs as root with its folders root's alone; this run is uid " << geteuid() \
               << (private_mounts().empty() ? std::string() : ", " + private_mounts())

TEST_F(Install, ReplacesTheFolderUnderItsOwnNameAndKeepsTheOldOneUntilTheNewStarts) {
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  expect_new_program();
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_TRUE(elevated_.empty());
  expect_old_set_aside();
  // The first start of the new version lets the old one go.
  settle_earlier_update(program_);
  expect_new_program();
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
  EXPECT_EQ(run_install_mode({program_, spool, signature_}, root_trust(), root_ops_), 1);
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
  NEED_ROOT();
  fail_rename_at(1, EACCES);
  ops_.spool_dir = parent_;
  std::string spool;
  elevate_in_process([&](const std::vector<std::string>& argv) { spool = argv.at(3); });
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  ASSERT_EQ(elevated_.size(), 1u);
  // No key on the command line: the step has its own built in.
  EXPECT_EQ(elevated_[0], (std::vector<std::string>{ops_.elevated_program, kInstallModeFlag, program_, spool, signature_}));
  expect_new_program();
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_FALSE(fs::exists(spool));
  expect_old_set_aside();
}

// Paths go to the administrator step as arguments of their own: no
// character in them can change what runs.
TEST_F(Install, AHostileFolderNameIsJustAName) {
  NEED_ROOT();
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
  NEED_ROOT();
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
  const char* signature_kind;  // "good", "other" (of other bytes), "none" or "with_key" (a fourth argument)
};

class InstallModeFaults : public Install, public testing::WithParamInterface<ModeFault> {};

TEST_P(InstallModeFaults, PutTheOldProgramBack) {
  NEED_ROOT();
  int renames = 0;
  if (GetParam().rename_call) root_ops_ = failing_rename(root_ops_, &renames, GetParam().rename_call, GetParam().err);
  const std::string kind = GetParam().signature_kind;
  signed_archive(kind == "other" ? kSwappedArchive : kNewArchive);
  const std::string path = keys_ + "/spool.tar.gz";
  ASSERT_TRUE(shell::write_file_atomic(path, kNewArchive).ok());
  std::vector<std::string> args{program_, path, signature_};
  if (kind == "none") args.pop_back();
  if (kind == "with_key") args.push_back(pubkey_);
  EXPECT_EQ(run_install_mode(args, root_trust(), root_ops_), 1);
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
                    ModeFault{"arguments_missing", 0, 0, "none"},
                    // The earlier command line carried the key to trust.
                    ModeFault{"a_key_as_argument", 0, 0, "with_key"}),
    [](const auto& row) { return std::string(row.param.name); });

// What a caller might hand the administrator step, or find to change around
// it: none of it installs anything.
struct Refusal {
  const char* name;
  // Changes the setting (paths are the program folder and its parent); may
  // change the arguments and what the step trusts.
  std::function<void(const std::string& program, const std::string& parent, std::vector<std::string>& args,
                     InstallTrust& trust, const std::string& keys)>
      change;
  const char* error;
};

class InstallModeRefuses : public Install, public testing::WithParamInterface<Refusal> {};

TEST_P(InstallModeRefuses, ExitsNonZeroAndLeavesTheOldProgram) {
  NEED_ROOT();
  std::vector<std::string> args{program_, spool(kNewArchive), signature_};
  InstallTrust trust = root_trust();
  // The same step installs when nothing is changed (below), so each row
  // fails for its own reason.
  GetParam().change(program_, parent_, args, trust, keys_);
  testing::internal::CaptureStderr();
  const int status = run_install_mode(args, trust, root_ops_);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_NE(said.find(GetParam().error), std::string::npos) << said;
  expect_old_program_intact();
  for (const std::string& n : beside()) EXPECT_EQ(n.find(".velmora."), std::string::npos) << n;
}

void chmod_to(const std::string& p, mode_t m) { ASSERT_EQ(chmod(p.c_str(), m), 0) << p; }
void chown_to_user(const std::string& p) { ASSERT_EQ(lchown(p.c_str(), 65534, static_cast<gid_t>(-1)), 0) << p; }

INSTANTIATE_TEST_SUITE_P(
    Mode, InstallModeRefuses,
    testing::Values(
        Refusal{"signed_by_another_key",
                [](auto&, auto&, auto& args, auto&, const std::string& keys) {
                  const std::string file = keys + "/spool.tar.gz";
                  ASSERT_EQ(std::system(("minisign -S -s " + keys + "/other.sec -m " + file + " -x " + file + ".other" +
                                         testing_support::comment_option(testing_support::release_comment("0.5.0")) +
                                         " >/dev/null 2>&1").c_str()), 0);
                  args[2] = testing_support::b64(read(file + ".other"));
                },
                "UnexpectedKeyId"},
        Refusal{"no_key_built_in", [](auto&, auto&, auto&, InstallTrust& trust, auto&) { trust.pubkey.clear(); }, "no update key built in"},
        Refusal{"a_folder_that_is_not_the_executables",
                [](auto&, const std::string& parent, auto& args, auto&, auto&) {
                  fs::create_directory(parent + "/other");
                  ASSERT_TRUE(shell::write_file_atomic(parent + "/other/" + kProgramMarker, kMarker, {.mode = 0644}).ok());
                  args[0] = parent + "/other";
                },
                "is not the folder of this program"},
        Refusal{"the_folder_named_through_a_link",
                [](const std::string& program, const std::string& parent, auto& args, auto&, auto&) {
                  fs::create_symlink(program, parent + "/link");
                  args[0] = parent + "/link";
                },
                "is not the folder of this program"},
        Refusal{"an_executable_through_a_link",
                [](const std::string& program, const std::string& parent, auto& args, InstallTrust& trust, auto&) {
                  fs::create_symlink(program, parent + "/link");
                  trust.executable = parent + "/link/velmora";
                  args[0] = parent + "/link";
                },
                "cannot open"},
        Refusal{"a_parent_the_group_may_write", [](auto&, const std::string& parent, auto&...) { chmod_to(parent, 0775); },
                "may be written by others than root"},
        Refusal{"a_parent_anyone_may_write", [](auto&, const std::string& parent, auto&...) { chmod_to(parent, 0757); },
                "may be written by others than root"},
        // As /tmp: the sticky bit keeps others from removing names, not from
        // planting their own.
        Refusal{"a_sticky_parent_anyone_may_write", [](auto&, const std::string& parent, auto&...) { chmod_to(parent, 01777); },
                "may be written by others than root"},
        Refusal{"a_parent_of_a_user", [](auto&, const std::string& parent, auto&...) { chown_to_user(parent); },
                "is not owned by root"},
        Refusal{"a_folder_higher_up_anyone_may_write",
                [](auto&, const std::string& parent, auto&...) { chmod_to(fs::path(parent).parent_path(), 0757); },
                "may be written by others than root"},
        Refusal{"a_program_folder_of_a_user", [](const std::string& program, auto&...) { chown_to_user(program); },
                "is not owned by root"},
        Refusal{"a_program_folder_the_group_may_write", [](const std::string& program, auto&...) { chmod_to(program, 0771); },
                "may be written by others than root"},
        Refusal{"a_marker_of_a_user", [](const std::string& program, auto&...) { chown_to_user(program + "/" + kProgramMarker); },
                "is not owned by root"},
        Refusal{"a_marker_anyone_may_write",
                [](const std::string& program, auto&...) { chmod_to(program + "/" + kProgramMarker, 0646); },
                "may be written by others than root"},
        Refusal{"an_executable_of_a_user", [](const std::string& program, auto&...) { chown_to_user(program + "/velmora"); },
                "is not root's alone"}),
    [](const auto& row) { return std::string(row.param.name); });

// What the signature vouches for, as the administrator step reads it: a
// release of this platform newer than the running 0.4.5. Each is signed by
// the right key.
struct SignedComment {
  const char* name;
  std::optional<std::string> comment;
  const char* error;  // nullptr: installs
};

class AdministratorStepComments : public Install, public testing::WithParamInterface<SignedComment> {};

TEST_P(AdministratorStepComments, InstallOnlyANewerReleaseOfThisPlatform) {
  NEED_ROOT();
  const std::string archive = spool(kNewArchive, "k", GetParam().comment);
  testing::internal::CaptureStderr();
  const int status = run_install_mode({program_, archive, signature_}, root_trust(), root_ops_);
  const std::string said = testing::internal::GetCapturedStderr();
  if (!GetParam().error) {
    EXPECT_EQ(status, 0) << said;
    expect_new_program();
    return;
  }
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find(GetParam().error), std::string::npos) << said;
  expect_old_program_intact();
  expect_no_leftovers();
}

const std::string kOtherArch = testing_support::this_platform() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
const char* const kUnsaid = "does not say which release it vouches for";

INSTANTIATE_TEST_SUITE_P(
    Mode, AdministratorStepComments,
    testing::Values(SignedComment{"newer_release_of_this_platform", testing_support::release_comment("0.5.0"), nullptr},
                    SignedComment{"newer_pre_release", testing_support::release_comment("0.5.0-rc.1"), nullptr},
                    SignedComment{"older_release", testing_support::release_comment("0.0.1"), "not newer than the running 0.4.5"},
                    SignedComment{"the_running_release", testing_support::release_comment("0.4.5"), "not newer than the running 0.4.5"},
                    SignedComment{"pre_release_of_the_running", testing_support::release_comment("0.4.5-rc.1"), "not newer than"},
                    SignedComment{"other_arch", "velmora 0.5.0 " + kOtherArch, "not for this program's"},
                    SignedComment{"other_target", "velmora 0.5.0 darwin-" + std::string(arch_word()), "is for darwin-"},
                    SignedComment{"no_comment_of_ours", std::nullopt, kUnsaid},
                    SignedComment{"extra_words", testing_support::release_comment("0.5.0") + " extra", kUnsaid},
                    SignedComment{"other_program", "other 0.5.0 " + testing_support::this_platform(), kUnsaid},
                    SignedComment{"no_version", "velmora " + testing_support::this_platform(), kUnsaid},
                    SignedComment{"version_not_semver", "velmora v0.5.0 " + testing_support::this_platform(), kUnsaid},
                    SignedComment{"two_spaces", "velmora  0.5.0 " + testing_support::this_platform(), kUnsaid}),
    [](const auto& row) { return std::string(row.param.name); });

// The administrator step reads the archive with its caller's rights alone:
// a file only root may read is refused as the caller would be refused, and
// whether a file exists behind a folder the caller may not enter stays
// unsaid.
struct CallerRow {
  const char* name;
  // "root_only": the signed archive in a folder only root may enter;
  // "missing": no file at all behind such a folder; "callers": in a folder
  // and file of the caller's own.
  const char* where;
  std::optional<uid_t> caller;
  const char* error;  // nullptr: installs
};

class CallersRights : public Install, public testing::WithParamInterface<CallerRow> {};

TEST_P(CallersRights, OpenTheArchive) {
  NEED_ROOT();
  const std::string root_only = spool(kNewArchive);  // in the keys' folder, 0700 root
  struct stat st;
  ASSERT_EQ(stat(keys_.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode & 077, 0u);
  const std::string where = GetParam().where;
  std::string path = where == "missing" ? keys_ + "/no-such-archive" : root_only;
  std::string own;
  if (where == "callers") {
    own = testing_support::fresh_dir("velmora-caller");
    path = own + "/archive.tar.gz";
    ASSERT_TRUE(shell::write_file_atomic(path, kNewArchive, {.mode = 0600}).ok());
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  }
  InstallTrust trust = root_trust();
  trust.caller = GetParam().caller;
  testing::internal::CaptureStderr();
  const int status = run_install_mode({program_, path, signature_}, trust, root_ops_);
  const std::string said = testing::internal::GetCapturedStderr();
  if (!own.empty()) {
    std::error_code ec;
    fs::remove_all(own, ec);
  }
  if (!GetParam().error) {
    EXPECT_EQ(status, 0) << said;
    expect_new_program();
    return;
  }
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find(GetParam().error), std::string::npos) << said;
  expect_old_program_intact();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Mode, CallersRights,
    testing::Values(CallerRow{"a_file_only_root_may_read", "root_only", 65534, "Permission denied"},
                    // The same answer as for a file that is there.
                    CallerRow{"no_file_behind_a_folder_only_root_may_enter", "missing", 65534, "Permission denied"},
                    CallerRow{"the_callers_own_file", "callers", 65534, nullptr},
                    CallerRow{"root_calling_for_its_own_file", "root_only", 0, nullptr},
                    CallerRow{"no_caller_named", "root_only", std::nullopt, "PKEXEC_UID"},
                    CallerRow{"a_caller_nobody_knows", "callers", 3999999, "the calling user 3999999 is unknown"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CallerUid, IsDecimalDigitsOfAUid) {
  const std::vector<std::pair<const char*, std::optional<uid_t>>> rows{
      {"0", 0}, {"1000", 1000}, {"4294967294", 4294967294u}, {nullptr, std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"1000x", std::nullopt}, {" 1000", std::nullopt}, {"4294967295", std::nullopt},
      {"99999999999", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [text, uid] : rows) EXPECT_EQ(parse_caller_uid(text), uid) << (text ? text : "(unset)");
}

TEST_F(Install, TheAdministratorStepInstallsIntoItsOwnRootOwnedFolder) {
  NEED_ROOT();
  ASSERT_EQ(run_install_mode({program_, spool(kNewArchive), signature_}, root_trust(), root_ops_), 0);
  expect_new_program();
  expect_old_set_aside();
}

TEST_F(Install, TheAdministratorStepGivesTheTreeTheFoldersGroupAndNoSetIdBits) {
  NEED_ROOT();
  ASSERT_EQ(lchown(program_.c_str(), 0, 65534), 0);
  const std::string archive = make_archive({{"top/", 'd', "", 0755},
                                            {"top/velmora", 'f', "new program", 04755},
                                            {"top/.velmora-program", 'f', kMarker},
                                            {"top/lib/", 'd', "", 02755},
                                            {"top/lib/data", 'f', "new data", 02755},
                                            {"top/lib/link", 'l', "data"}});
  ASSERT_EQ(run_install_mode({program_, spool(archive), signature_}, root_trust(), root_ops_), 0);
  expect_new_program();
  for (const std::string& p : {program_, program_ + "/velmora", program_ + "/lib", program_ + "/lib/data", program_ + "/lib/link"}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
    EXPECT_EQ(st.st_mode & 06000, 0u) << p;
  }
}

// The caller's archive path is looked at, never opened, unless it is a
// regular file: opening a device or a FIFO as root may block or act.
struct NotAFile {
  const char* name;
  std::function<void(const std::string& path)> make;
};

class ArchivePath : public Install, public testing::WithParamInterface<NotAFile> {};

TEST_P(ArchivePath, ThatIsNoRegularFileIsNeverOpened) {
  NEED_ROOT();
  spool(kNewArchive);
  const std::string path = parent_ + "/not-a-file";
  GetParam().make(path);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
  // In a child with a time bound: a step that opened a FIFO and waited on it
  // would hang the suite.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    _exit(run_install_mode({program_, path, signature_}, root_trust(), root_ops_));
  }
  EXPECT_EQ(wait_child(pid), 1);
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the step opened " << path;
  close(watch);
  expect_old_program_intact();
}

INSTANTIATE_TEST_SUITE_P(
    Mode, ArchivePath,
    testing::Values(NotAFile{"a_fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
                    NotAFile{"a_device", [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }},
                    NotAFile{"a_folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }}),
    [](const auto& row) { return std::string(row.param.name); });

// A release larger than the room left on the program folder's file system:
// a small tmpfs of its own.
class FullDisk : public Install, public testing::WithParamInterface<const char*> {};

TEST_P(FullDisk, IsAClearErrorAndTheOldProgramStillRuns) {
  NEED_ROOT();
  ASSERT_EQ(mount("tmpfs", parent_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
  make_program(parent_ + "/velmora");
  const std::string big = make_archive({{"top/", 'd', "", 0755},
                                        {"top/.velmora-program", 'f', kMarker},
                                        {"top/velmora", 'f', "new program", 0755},
                                        {"top/lib/big", 'f', std::string(3 << 20, 'x')}});
  std::string error;
  if (std::string(GetParam()) == "administrator") {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_install_mode({program_, spool(big), signature_}, root_trust(), root_ops_), 1);
    error = testing::internal::GetCapturedStderr();
  } else {
    auto st = install_update(signed_archive(big), program_, ops_);
    ASSERT_FALSE(st.ok());
    error = st.error().message;
  }
  EXPECT_NE(error.find("cannot unpack lib/big"), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  expect_old_program_intact();
  expect_no_leftovers();
  EXPECT_EQ(run(program_ + "/velmora"), "old program\n");
  umount2(parent_.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Steps, FullDisk, testing::Values("user", "administrator"),
                         [](const auto& row) { return std::string(row.param); });

// The process ends between the two renames: the program folder is missing
// and the old one waits under its fixed name. The next start of anything
// that installs puts it back first.
struct CutShort {
  const char* name;
  bool administrator;
  bool then_install;  // false: only settle, as at start
};

class KillBetweenTheRenames : public Install, public testing::WithParamInterface<CutShort> {};

TEST_P(KillBetweenTheRenames, LeavesAStateThatIsPutBack) {
  if (GetParam().administrator) NEED_ROOT();
  const std::string path = spool(kNewArchive);
  const SignedArchive archive{kNewArchive, signature_};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    InstallOps ops = GetParam().administrator ? root_ops_ : ops_;
    ops.between_renames = [] { _exit(42); };
    if (GetParam().administrator) _exit(run_install_mode({program_, path, signature_}, root_trust(), ops));
    _exit(install_update(archive, program_, ops).ok() ? 0 : 1);
  }
  ASSERT_EQ(wait_child(pid), 42);
  EXPECT_FALSE(fs::exists(program_));
  EXPECT_EQ(read(parent_ + "/.velmora.previous/velmora"), kOldProgram);
  EXPECT_EQ(read(parent_ + "/.velmora.update-new/velmora"), "new program");

  if (GetParam().then_install) {
    ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
    expect_new_program();
    expect_old_set_aside();
  } else {
    settle_earlier_update(program_);
    expect_old_program_intact();
    expect_no_leftovers();
    EXPECT_EQ(run(program_ + "/velmora"), "old program\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Swap, KillBetweenTheRenames,
                         testing::Values(CutShort{"user_then_start", false, false}, CutShort{"user_then_install", false, true},
                                         CutShort{"administrator_then_start", true, false},
                                         CutShort{"administrator_then_install", true, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// What a start finds beside its program folder.
struct Leftover {
  const char* name;
  std::function<void(const std::string& parent)> make;
  std::vector<std::string> after;
};

class SettleAtStart : public Install, public testing::WithParamInterface<Leftover> {};

TEST_P(SettleAtStart, RemovesWhatAnEarlierUpdateLeft) {
  GetParam().make(parent_);
  settle_earlier_update(program_);
  expect_old_program_intact();
  EXPECT_EQ(beside(), GetParam().after);
}

void make_marked(const std::string& dir, const std::string& text) {
  fs::create_directories(dir + "/sub");
  (void)shell::write_file_atomic(dir + "/velmora", text);
  (void)shell::write_file_atomic(dir + "/" + kProgramMarker, kMarker);
  // A folder an archive made read-only goes all the same.
  fs::permissions(dir + "/sub", fs::perms(0555));
}

INSTANTIATE_TEST_SUITE_P(
    Start, SettleAtStart,
    testing::Values(Leftover{"a_half_unpacked_folder", [](const std::string& p) { fs::create_directories(p + "/.velmora.update-new/lib"); },
                             {"velmora"}},
                    Leftover{"the_version_before", [](const std::string& p) { make_marked(p + "/.velmora.previous", "older"); },
                             {"velmora"}},
                    // Not ours: other names beside the folder stay.
                    Leftover{"other_names", [](const std::string& p) { fs::create_directories(p + "/.other.previous"); },
                             {".other.previous", "velmora"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, SettlingLeavesAnUnmarkedFolderAlone) {
  fs::remove(program_ + "/" + kProgramMarker);
  make_marked(parent_ + "/.velmora.previous", "older");
  settle_earlier_update(program_);
  EXPECT_EQ(beside(), (std::vector<std::string>{".velmora.previous", "velmora"}));
}

// A program in a folder whose parent only the administrator may write, with
// the temporary folder on another file system: the rename into $TMPDIR that
// used to fail with EXDEV must not stand between the user and the prompt.
class AcrossFileSystems : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    NEED_ROOT();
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
  expect_old_set_aside();
  EXPECT_TRUE(fs::is_empty(spool_));
}

TEST_F(AcrossFileSystems, AWritableParentNeverUsesTheOtherFileSystem) {
  ASSERT_TRUE(install_update(signed_archive(kNewArchive), program_, ops_).ok());
  EXPECT_TRUE(elevated_.empty());
  expect_new_program();
  expect_old_set_aside();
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
