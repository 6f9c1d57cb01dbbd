/*
 * Checks both halves of a restart. The process plugin's command, run against a fake runtime, must
 * ask for the restart and end the loop without answering; no process is started there. Relauncher
 * must then start a real program with its arguments intact and report one that is missing. The
 * last test covers the argument list for the new copy, with links of the program's own scheme
 * taken out.
 */
#include "relaunch.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace updates {
namespace {

// Stands in for the application: quit is only counted, so the test can go on after the command.
class QuitCounter : public shell::Runtime {
 public:
  void emit(const std::string&, const shell::Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override { quits++; }
  shell::Resources& resources() override { return resources_; }
  int quits = 0;
  shell::Resources resources_;
};

TEST(Relaunch, RestartEndsTheLoopAndLeavesTheCallOpen) {
  // Before the relauncher: the call it holds is settled when it goes, last.
  int answers = 0;
  auto relauncher = std::make_shared<Relauncher>("/bin/true");
  QuitCounter runtime;
  shell::Router router;
  process_plugin(relauncher).init(router, runtime);
  router.dispatch({"main", true}, "plugin:process|restart", shell::Json::object(),
                  shell::Responder([&](const shell::Result<shell::Json>&) { answers++; }));
  EXPECT_TRUE(relauncher->requested());
  EXPECT_EQ(runtime.quits, 1);
  EXPECT_EQ(answers, 0);
}

TEST(Relaunch, StartsTheProgramWithItsArguments) {
  char tmpl[] = "/tmp/velmora-relaunch-XXXXXX";
  ASSERT_NE(g_mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, out = dir + "/args";
  const std::string script = dir + "/program";
  // printf repeats its format for each argument, so "two words" stays on one line. The text goes
  // to a .tmp file first and mv puts it in place whole, so the waiting loop cannot read half of
  // it.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  Relauncher relauncher(script);
  ASSERT_TRUE(relauncher.start_again({"--automation", "velm://anime/42", "two words"}));
  // start_again does not wait for the child, so poll every 20 ms for at most 20 seconds.
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!std::filesystem::exists(out) && g_get_monotonic_time() < end) g_usleep(20000);
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "--automation\nvelm://anime/42\ntwo words\n");
  std::filesystem::remove_all(dir);
}

TEST(Relaunch, AMissingProgramIsReportedNotFatal) {
  Relauncher relauncher("/nonexistent/velmora");
  EXPECT_FALSE(relauncher.start_again({}));
  EXPECT_FALSE(Relauncher("").start_again({}));
}

TEST(Relaunch, KnowsItsOwnExecutableFromTheStart) {
  Relauncher relauncher;
  EXPECT_TRUE(std::filesystem::exists(relauncher.executable()));
}

// A link that started this copy was handled by it; the new copy must not
// sign in again with the tokens it carried.
TEST(Relaunch, RestartArgumentsLeaveOutTheSchemesLinks) {
  struct Row {
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  // The scheme matches in upper case and without slashes too; argv[0] is dropped in each row.
  const std::vector<Row> rows = {
      {{"/opt/velmora/velmora"}, {}},
      {{"velmora", "--automation", "velm://auth?access=a&refresh=r"}, {"--automation"}},
      {{"velmora", "VELM://auth?access=a", "velm:anime/42", "two words"}, {"two words"}},
      // Only the scheme itself: look-alikes stay.
      {{"velmora", "velmora://x", "https://velm.example/", "xvelm:y", "--velm:"}, {"velmora://x", "https://velm.example/", "xvelm:y", "--velm:"}},
  };
  for (const Row& row : rows) EXPECT_EQ(restart_arguments(row.argv, "velm"), row.expected) << row.argv.back();
}

}  // namespace
}  // namespace updates
