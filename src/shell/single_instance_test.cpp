#include "shell/single_instance.h"

#include <filesystem>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <unistd.h>


namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(InstanceMessage, PathAndFraming) {
  EXPECT_EQ(instance_socket_path("net.velmora.papp"), "/tmp/net_velmora_papp_si.sock");
  EXPECT_EQ(instance_socket_path("a-b.c"), "/tmp/a_b_c_si.sock");
  std::vector<std::vector<std::string>> lists = {
      {"/usr/bin/velmora"}, {"/usr/bin/velmora", "velm://auth?access=a&refresh=b", ""}, {"a b", "ё", "--x"}};
  for (const auto& args : lists) EXPECT_EQ(decode_instance_message(encode_instance_message(args)), args);
  EXPECT_EQ(encode_instance_message({"a", "b"}), std::string("a\0b", 3)) << "joined by NUL, no terminator";
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("vsi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);
    path_ = (dir_ / "si.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the main loop until `done` or a second passes.
  static void spin(const std::function<bool()>& done) {
    gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  }

  // Another process starting the program with `args`; returns its outcome.
  SingleInstance::Outcome start_other(const std::vector<std::string>& args, uid_t as = ::getuid()) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (as != ::getuid() && ::setuid(as) != 0) ::_exit(3);
      SingleInstance other(path_, [](const auto&, const auto&) {});
      char outcome = static_cast<char>(other.start(args));
      (void)!::write(pipefd[1], &outcome, 1);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    char outcome = 9;
    // Keep serving while the child talks to us.
    spin([&] {
      pollfd p{pipefd[0], POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    });
    EXPECT_EQ(::read(pipefd[0], &outcome, 1), 1);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<SingleInstance::Outcome>(outcome);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SingleInstanceTest, FirstListensOwnerOnlySecondHandsOverAndFileGoesAtExit) {
  std::vector<std::vector<std::string>> received;
  std::string cwd;
  {
    SingleInstance first(path_, [&](const std::vector<std::string>& args, const std::string& dir) {
      received.push_back(args);
      cwd = dir;
    });
    ASSERT_EQ(first.start({"/bin/velmora"}), SingleInstance::Outcome::Listening);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "other users cannot connect";

    EXPECT_EQ(start_other({"/bin/velmora", "velm://profile/demo"}), SingleInstance::Outcome::HandedOver);
    spin([&] { return !received.empty(); });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::vector<std::string>{"/bin/velmora", "velm://profile/demo"}));
    EXPECT_EQ(cwd, fs::current_path().string());
  }
  EXPECT_FALSE(fs::exists(path_)) << "the socket file goes with the first copy";
}

TEST_F(SingleInstanceTest, StaleSocketFileIsReplaced) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: like a crashed first copy
  }
  SingleInstance first(path_, [](const auto&, const auto&) {});
  EXPECT_EQ(first.start({"x"}), SingleInstance::Outcome::Listening);
  EXPECT_EQ(start_other({"y"}), SingleInstance::Outcome::HandedOver);
}

TEST_F(SingleInstanceTest, AnotherUsersCopiesNeverExchangeArguments) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  // A listener of ours that another user can reach only because we open it up.
  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); });
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  ::chmod(path_.c_str(), 0666);
  EXPECT_NE(start_other({"velm://auth?access=stolen"}, nobody), SingleInstance::Outcome::HandedOver);
  spin([] { return false; });
  EXPECT_TRUE(received.empty()) << "a message from another user is dropped";
}

TEST_F(SingleInstanceTest, NeverHandsOverToAnotherUsersListener) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    SingleInstance theirs(path_, [](const auto&, const auto&) {});
    theirs.start({"theirs"});
    ::chmod(path_.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  SingleInstance mine(path_, [](const auto&, const auto&) {});
  EXPECT_NE(mine.start({"velm://auth?access=secret"}), SingleInstance::Outcome::HandedOver);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace shell
