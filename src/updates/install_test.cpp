#include "install.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using testing_support::make_archive;

const std::string kNewArchive = make_archive({{"other-name/", 'd', "", 0755},
                                              {"other-name/velmora", 'f', "new program", 0755},
                                              {"other-name/lib/data", 'f', "new data"}});

// An installed program folder with its old contents, inside a scratch parent.
class Install : public testing::Test {
 protected:
  void SetUp() override {
    parent_ = testing_support::fresh_dir("velmora-install");
    ASSERT_FALSE(parent_.empty());
    program_ = parent_ + "/velmora";
    fs::create_directories(program_ + "/lib");
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/velmora", "old program").ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/lib/data", "old data").ok());
    fs::permissions(program_, fs::perms(0751));
    ops_ = default_install_ops();
    ops_.run_elevated = [this](const std::string& command) {
      elevated_.push_back(command);
      return false;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }
  void expect_old_program_intact() {
    EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), "old program");
    EXPECT_EQ(*shell::read_file(program_ + "/lib/data", 1 << 20), "old data");
  }
  // Only the program folder is left beside it: the temporary folders are gone.
  void expect_no_leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"velmora"});
  }
  // rename(2) failing with `err` at call number `at` (1-based).
  void fail_rename_at(int at, int err) {
    ops_.rename = [this, at, err](const std::string& from, const std::string& to) {
      if (++renames_ == at) return err;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
  }

  std::string parent_, program_;
  InstallOps ops_;
  int renames_ = 0;
  std::vector<std::string> elevated_;
};

TEST_F(Install, ReplacesTheFolderUnderItsOwnNameAndCleansUp) {
  ASSERT_TRUE(install_update(kNewArchive, program_, ops_).ok());
  EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), "new program");
  EXPECT_EQ(*shell::read_file(program_ + "/lib/data", 1 << 20), "new data");
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  EXPECT_TRUE(elevated_.empty());
  expect_no_leftovers();
}

struct Fault {
  const char* name;
  int rename_call;  // 0: no rename fault
  int err;
  const char* archive_kind;  // "good" or "bad"
  const char* error;
};

class InstallFaults : public Install, public testing::WithParamInterface<Fault> {};

TEST_P(InstallFaults, LeaveTheOldProgramInPlace) {
  if (GetParam().rename_call) fail_rename_at(GetParam().rename_call, GetParam().err);
  std::string archive = std::string(GetParam().archive_kind) == "good" ? kNewArchive
                                                                        : make_archive({{"top/../../x", 'f', "x"}});
  auto st = install_update(archive, program_, ops_);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find(GetParam().error), std::string::npos) << st.error().message;
  expect_old_program_intact();
  expect_no_leftovers();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFaults,
    testing::Values(Fault{"unpack_fails", 0, 0, "bad", "parent-folder component"},
                    Fault{"set_aside_fails", 1, EBUSY, "good", "cannot set the installed program aside"},
                    Fault{"elevated_move_cancelled", 1, EACCES, "good", kElevatedMoveFailed},
                    Fault{"move_in_fails", 2, EXDEV, "good", "cannot move the new program into place"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Install, PermissionDeniedAsksForRightsWithQuotedPaths) {
  fail_rename_at(1, EACCES);
  ops_.run_elevated = [this](const std::string& command) {
    elevated_.push_back(command);
    // Run it as the administrator would, without the rights.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    gint status = 0;
    return g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                        nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
  };
  ASSERT_TRUE(install_update(kNewArchive, program_, ops_).ok());
  ASSERT_EQ(elevated_.size(), 1u);
  EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), "new program");
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0751));
  expect_no_leftovers();
}

TEST(ElevatedCommand, QuotesPathsSoNoCharacterChangesTheCommand) {
  const std::string hostile = "/opt/it's $(touch /tmp/velmora-pwned) `x`; rm -rf ~";
  std::string command = elevated_move_command(hostile, "/tmp/new dir");
  EXPECT_NE(command.find("'/opt/it'\\''s $(touch /tmp/velmora-pwned) `x`; rm -rf ~'"), std::string::npos) << command;
  EXPECT_NE(command.find("'/tmp/new dir'"), std::string::npos);
}

TEST_F(Install, FailingElevatedCommandLeavesTheOldFolder) {
  // The new folder is missing: the command must fail without touching the old one.
  std::string command = elevated_move_command(program_, parent_ + "/missing");
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                           nullptr, nullptr, &status, nullptr));
  EXPECT_FALSE(g_spawn_check_wait_status(status, nullptr));
  expect_old_program_intact();
}

}  // namespace
}  // namespace updates
