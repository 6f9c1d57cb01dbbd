/*
 * Exercises the hand-over between copies of the program over real sockets in a folder below /tmp,
 * with forked processes standing in for later starts, other users and simultaneous racers. Most
 * tests share one fixture, which owns the folder and the socket path; the main loop is turned by
 * hand, so a listener in the test process serves connections just while a spin helper runs.
 * Children report back through pipes and leave with _exit, or are killed, so their destructors
 * don't run. Cases that need a second user are skipped unless the tests run as root. The
 * parameterised suites cover where the socket is placed, what another user left behind, and races
 * between copies that re-execute this test binary.
 */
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
#include <fcntl.h>
#include <sys/resource.h>
#include <cstdlib>
#include <map>
#include <pwd.h>


namespace shell {
namespace {

namespace fs = std::filesystem;

// The second list ends in an empty argument. Because the message has no terminator, its final NUL
// means one more, empty, argument, and the round trip must keep it.
TEST(InstanceMessage, NameAndFraming) {
  EXPECT_EQ(instance_socket_name("net.velmora.papp"), "net_velmora_papp_si.sock");
  EXPECT_EQ(instance_socket_name("a-b.c"), "a_b_c_si.sock");
  std::vector<std::vector<std::string>> lists = {
      {"/usr/bin/velmora"}, {"/usr/bin/velmora", "velm://auth?access=a&refresh=b", ""}, {"a b", "ё", "--x"}};
  for (const auto& args : lists) EXPECT_EQ(decode_instance_message(encode_instance_message(args)), args);
  // The length 3 is given because building the string from the literal alone would stop at the NUL
  // and give just "a".
  EXPECT_EQ(encode_instance_message({"a", "b"}), std::string("a\0b", 3)) << "joined by NUL, no terminator";
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side apart, and the short path leaves
    // room in sun_path, where a socket name must fit with its terminator, also after claim() adds
    // its nine-character suffix.
    dir_ = fs::path("/tmp") / ("vsi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Opened to everyone, whatever the umask made of it, because some tests bind or connect here
    // from a process that has switched to another user.
    fs::permissions(dir_, fs::perms::all);
    path_ = (dir_ / "si.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the main loop until `done` or a second passes.
  static void spin(const std::function<bool()>& done) {
    // The iterations don't block, so `done` is asked again after each one. Running out of time is
    // not reported; the caller checks its condition afterwards.
    gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  }

  // Another process starting the program with `args`; returns its outcome.
  SingleInstance::Outcome start_other(const std::vector<std::string>& args, uid_t as = ::getuid()) {
    // The child reports through this pipe instead of its exit code, so the parent can poll for the
    // answer while it serves the child's connection in the same loop.
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      // A child that cannot switch users ends without writing. The parent has closed its own write
      // end by then, so its read meets end of file and the expectation on it fails.
      if (as != ::getuid() && ::setuid(as) != 0) ::_exit(3);
      SingleInstance other(path_, [](const auto&, const auto&) {});
      // An Outcome is 0, 1 or 2 and fits in one byte. The _exit below skips the destructor of
      // `other` and the test framework's exit handlers, which belong to the parent.
      char outcome = static_cast<char>(other.start(args));
      (void)!::write(pipefd[1], &outcome, 1);
      ::_exit(0);
    }
    ::close(pipefd[1]);
    // 9 is no Outcome, so a report that never came cannot pass for one of the real values.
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

// The inner block ends the first copy before the last check, because the socket file is removed by
// its destructor.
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

    // HandedOver says that the bytes were sent, not that they were read, so the loop is turned
    // again below until the callback has run.
    EXPECT_EQ(start_other({"/bin/velmora", "velm://profile/demo"}), SingleInstance::Outcome::HandedOver);
    spin([&] { return !received.empty(); });
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::vector<std::string>{"/bin/velmora", "velm://profile/demo"}));
    // The folder passed to the callback is the one the listening copy stored in start(), not one
    // sent by the later copy.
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
  // Connecting to the dead file gives ECONNREFUSED, which makes start() call claim(true): under
  // the lock it probes once more and then renames its own socket over the file.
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
  // Just the hand-over is ruled out. That copy sees that the listener's uid differs from its own
  // and treats the file as stale; since the test folder is writable to all, it may replace the
  // socket and listen itself.
  EXPECT_NE(start_other({"velm://auth?access=stolen"}, nobody), SingleInstance::Outcome::HandedOver);
  // A condition that is never true runs the loop for the full second, time for a wrongly accepted
  // message to reach the callback.
  spin([] { return false; });
  EXPECT_TRUE(received.empty()) << "a message from another user is dropped";
}

TEST_F(SingleInstanceTest, NeverHandsOverToAnotherUsersListener) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child writes here once its socket is listening and opened to all; without this wait the
  // parent could start first and meet no listener.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(3);
    SingleInstance theirs(path_, [](const auto&, const auto&) {});
    theirs.start({"theirs"});
    ::chmod(path_.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    // The other user's copy goes on serving its loop for two seconds, so it could receive a
    // message if one were sent.
    gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  SingleInstance mine(path_, [](const auto&, const auto&) {});
  // The outcome itself is left open, as in the test above: what counts is that start() compares
  // the listener's uid with its own before it sends a byte.
  EXPECT_NE(mine.start({"velm://auth?access=secret"}), SingleInstance::Outcome::HandedOver);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Connects as a bare peer and sends `bytes` (nothing when empty); the fd
// stays open unless `close_after`.
int send_raw(const std::string& path, const std::string& bytes, bool close_after = true) {
  // Gives -1 when the connection fails, 0 when it was made and closed again, else the open
  // descriptor, which the caller must close.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished listener into an error return; a SIGPIPE would end the whole
    // test process.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  if (close_after) {
    ::close(fd);
    return 0;
  }
  return fd;
}

// A socket file bound and never listened on, as a crashed copy leaves it.
bool leave_dead_socket(const std::string& path) {
  // Closing a bound socket does not remove its name. What stays is a file that refuses connections
  // with ECONNREFUSED, the sign start() takes for a stale one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// Whether the listener has closed its end of `fd`.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // After the peer has closed, the socket polls as readable and recv gives 0. An open, silent
  // connection makes poll return 0, so recv is not reached. Neither call blocks, which makes this
  // fit for a spin condition.
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

void spin_for(int ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
}

bool spin_until(const std::function<bool()>& done, int ms) {
  gint64 end = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
  // Asked once more after the loop, so a condition met by the last iteration still counts although
  // the time is up.
  return done();
}

TEST_F(SingleInstanceTest, APeerThatSendsNothingLosesItsConnection) {
  int calls = 0;
  SingleInstance first(path_, [&](const auto&, const auto&) { ++calls; }, {.reader_lifetime = std::chrono::milliseconds(200)});
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  // Kept open on purpose: a closed connection would reach end of file at once and be dropped as a
  // probe, without the lifetime timer having to act.
  int silent = send_raw(path_, "", false);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(spin_until([&] { return closed_by_peer(silent); }, 3000)) << "the descriptor is not held forever";
  ::close(silent);
  EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstanceTest, OpenReadersAreBoundedAndTheRestWaitTheirTurn) {
  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); },
                       {.max_readers = 2, .reader_lifetime = std::chrono::milliseconds(400)});
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  int s1 = send_raw(path_, "", false), s2 = send_raw(path_, "", false);
  // Lets both silent peers be accepted first, so that they hold the two reader places when the
  // third connects.
  spin_for(50);
  // The length is 12 bytes of program path, 1 NUL and 17 bytes of link, 30 in all. The peer closes
  // at once; its bytes wait in the queued connection until it is accepted.
  ASSERT_EQ(send_raw(path_, std::string("/bin/velmora\0velm://anime?id=1", 30)), 0);
  // With the 50 ms before, this stays below the 400 ms lifetime of the silent peers, so no reader
  // place is free yet. When one expires, finish() drops it and resumes accepting.
  spin_for(200);
  EXPECT_TRUE(received.empty()) << "two silent peers fill the readers; the third waits in the queue";
  EXPECT_TRUE(spin_until([&] { return !received.empty(); }, 3000)) << "its turn comes when they time out";
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"/bin/velmora", "velm://anime?id=1"}));
  EXPECT_TRUE(closed_by_peer(s1) && closed_by_peer(s2));
  ::close(s1);
  ::close(s2);
}

TEST_F(SingleInstanceTest, MessagesUpToTheBoundArriveLongerOnesAndEmptyOnesAreDropped) {
  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); },
                       {.max_message_bytes = 1000});
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  ASSERT_EQ(send_raw(path_, ""), 0);  // a probe, not a start
  // With a bound of 1000, the size check drops what is greater: 1001 bytes go, exactly 1000 pass.
  // The message that must arrive is sent last, so the two before it are accepted earlier.
  ASSERT_EQ(send_raw(path_, std::string(1001, 'y')), 0);
  ASSERT_EQ(send_raw(path_, std::string(1000, 'x')), 0);
  ASSERT_TRUE(spin_until([&] { return !received.empty(); }, 3000));
  // Gives a message that should have been dropped time to show up before the count is checked.
  spin_for(100);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::vector<std::string>{std::string(1000, 'x')});
}

TEST_F(SingleInstanceTest, OutOfDescriptorsTheListenerBacksOffInsteadOfSpinning) {
  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); },
                       {.accept_backoff_first = std::chrono::milliseconds(50)});
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // A lower soft limit keeps the number of descriptors to fill small. The old limit is put back
  // below, before the expectations on the result.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Connected before the descriptors run out, since a socket needs one itself. The loop does not
  // run until they are used up, so the connection is still waiting to be accepted then.
  int client = send_raw(path_, "", false);  // queued; the message follows once descriptors run out
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  // Opens descriptors until the limit stops it; the failed open leaves errno for the check that
  // follows.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_EQ(::send(client, "late", 4, MSG_NOSIGNAL), 4);
  ::close(client);
  // Without this, accept would find the descriptor that closing the client freed, and the shortage
  // would not be met. The result may be -1, hence the check when the fillers are closed.
  filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // the one close() gave back
  int dispatched = 0;
  gint64 end = g_get_monotonic_time() + 300 * 1000;
  // Counts iterations that dispatched something. With pauses of 50, 100 and 200 ms, accept fails
  // at about 0, 50 and 150 ms and is due again at 350, after the window: about five dispatches
  // with the timers. A watch left on the readable socket would fire on every turn.
  while (g_get_monotonic_time() < end)
    if (g_main_context_iteration(nullptr, FALSE)) ++dispatched;
  for (int fd : filler)
    if (fd >= 0) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(dispatched, 30) << "accept failing with EMFILE must not turn into a busy loop";
  // The limit of 6000 ms is longer than the largest pause, 5000 ms by default, so the next attempt
  // falls within it.
  EXPECT_TRUE(spin_until([&] { return !received.empty(); }, 6000)) << "accepting resumes after the pause";
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::vector<std::string>{"late"});
}

TEST_F(SingleInstanceTest, AFirstCopyThatNeverAcceptsCannotHoldALaterStart) {
  // A listener with a full queue that never accepts: connect would wait forever.
  int stuck = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 0), 0);
  std::vector<int> queued;
  // Non-blocking connects fill the listen queue until one fails instead of waiting; 64 is just a
  // stop for the loop.
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // The send timeout ends the blocked connect with an error that is neither ENOENT nor
  // ECONNREFUSED. start() therefore doesn't take the file for stale: it leaves the socket in place
  // and returns Unprotected.
  SingleInstance later(path_, [](const auto&, const auto&) {}, {.send_timeout = std::chrono::milliseconds(300)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(later.start({"velm://anime?id=1"}), SingleInstance::Outcome::Unprotected) << "it starts without listening";
  // Three seconds is below the default send timeout of five, so this also shows that the 300 ms
  // given here is the one in force.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (int fd : queued) ::close(fd);
  ::close(stuck);
}

// Stands in for the shell: counts the requests to quit and ignores the rest.
struct QuitCounter : Runtime {
  Resources r;
  int quits = 0;
  void emit(const std::string&, const Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override { ++quits; }
  Resources& resources() override { return r; }
};

TEST_F(SingleInstanceTest, ATerminatingSignalBeforeTheShellRunsStillEndsItCleanly) {
  SingleInstance first(path_, [](const auto&, const auto&) {});
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  ::raise(SIGTERM);  // while the shell is still being built: no loop to end yet
  // GLib runs the signal watch from the loop, not inside raise(). With no Runtime known yet, the
  // watch just notes that a quit was asked for.
  spin_for(100);
  ASSERT_TRUE(fs::exists(path_)) << "the process lives on to remove its socket";
  Router router;
  QuitCounter shell;
  // `first` lives on the stack, so the shared pointer gets a deleter that does nothing. Calling
  // init hands over the Runtime and, because a quit is pending, schedules it as an idle call; it
  // happens once the loop turns.
  SingleInstance::plugin(std::shared_ptr<SingleInstance>(&first, [](SingleInstance*) {})).init(router, shell);
  EXPECT_TRUE(spin_until([&] { return shell.quits == 1; }, 2000)) << "the shell quits once its loop runs";
  ::raise(SIGINT);
  // Now that the Runtime is known, the signal watch calls quit() directly, so the count goes from
  // 1 to 2.
  EXPECT_TRUE(spin_until([&] { return shell.quits == 2; }, 2000));
}

TEST_F(SingleInstanceTest, ABurstOfStartsBeforeTheFirstCopysLoopRunsAllHandOver) {
  int received = 0;
  SingleInstance first(path_, [&](const auto&, const auto&) { ++received; });
  ASSERT_EQ(first.start({"a"}), SingleInstance::Outcome::Listening);
  // No loop iteration yet: every start waits in the listen queue.
  for (int i = 0; i < 40; ++i) {
    // A later copy connects, sends and closes without being accepted, so it can finish while the
    // first copy's loop stands still. The short timeout makes a full queue fail here quickly.
    SingleInstance later(path_, [](const auto&, const auto&) {}, {.send_timeout = std::chrono::milliseconds(200)});
    ASSERT_EQ(later.start({"velm://anime?id=" + std::to_string(i)}), SingleInstance::Outcome::HandedOver) << i;
  }
  // The default of eight readers at once is far below 40, so this also needs accepting to stop and
  // resume as readers finish.
  EXPECT_TRUE(spin_until([&] { return received == 40; }, 5000)) << received;
}

TEST_F(SingleInstanceTest, AtExitOnlyItsOwnSocketFileIsRemoved) {
  auto first = std::make_unique<SingleInstance>(path_, [](const auto&, const auto&) {});
  ASSERT_EQ(first->start({"a"}), SingleInstance::Outcome::Listening);
  fs::remove(path_);  // removed by hand: the next start is a first copy again
  SingleInstance second(path_, [](const auto&, const auto&) {});
  ASSERT_EQ(second.start({"b"}), SingleInstance::Outcome::Listening);
  // The destructor compares device and inode of the file at the path with those of the socket it
  // made. They now belong to the second copy's socket, so nothing is unlinked.
  first.reset();
  EXPECT_TRUE(fs::exists(path_)) << "the copy that exits leaves the other copy's socket alone";
  EXPECT_EQ(start_other({"c"}), SingleInstance::Outcome::HandedOver);
}

TEST_F(SingleInstanceTest, ModeIsOwnerOnlyWhateverTheUmask) {
  // With a mask of 0, bind alone would leave the socket open to everyone, so the 0600 checked
  // below can come just from the chmod in claim().
  mode_t old = ::umask(0);
  SingleInstance first(path_, [](const auto&, const auto&) {});
  auto outcome = first.start({"a"});
  // Restores the mask before the first assertion can leave the test, and returns the one in force
  // until then: 0 if start() did not change it.
  mode_t during = ::umask(old);
  ASSERT_EQ(outcome, SingleInstance::Outcome::Listening);
  EXPECT_EQ(during, 0u) << "the process-wide umask is left alone";
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// EnvLookup is a plain function pointer and cannot carry captured state, so the faked environment
// has to be global. Each test that reads it sets it afresh.
std::map<std::string, std::string> g_env;
// Gives nullptr for an unset name, as getenv does. The pointer is into the map and holds until
// that entry is changed or removed.
const char* fake_env(const char* k) {
  auto it = g_env.find(k);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

// A uid no account has: "another user" for tests that run as root.
uid_t unused_uid() {
  for (uid_t uid = 61000;; ++uid)
    if (!::getpwuid(uid)) return uid;
}

// The mode is set by chmod because the umask cuts what create_directories asks for; the group is
// left as it is. A failed assertion ends just this helper, not the test that called it.
void make_folder(const fs::path& dir, mode_t mode, uid_t owner = ::getuid()) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  ASSERT_EQ(::lchown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

// Where the socket goes for a given environment. Whatever the environment
// says, the socket's folder is this user's alone, or there is no socket.
struct PlaceRow {
  const char* name;
  bool needs_root;  // folders of another user
  // Builds the folders the row needs before the lookup; `other` is a uid without an account, for
  // rows that need a second owner.
  std::function<void(const fs::path& base, uid_t other)> prepare;
  std::map<std::string, std::string> env;  // "@" stands for the test folder
  const char* expected;                    // below the test folder; nullptr: refused
};

// Makes the test framework print the row by its name in messages instead of as raw bytes.
void PrintTo(const PlaceRow& row, std::ostream* os) { *os << row.name; }

class InstanceSocketPlace : public SingleInstanceTest, public ::testing::WithParamInterface<PlaceRow> {};

TEST_P(InstanceSocketPlace, OnlyInAFolderOfTheUsersAlone) {
  const PlaceRow& row = GetParam();
  if (row.needs_root && ::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  row.prepare(dir_, unused_uid());
  g_env.clear();
  // For a test folder /tmp/vsi-42, "@/rt//" becomes "/tmp/vsi-42/rt//". A value without the sign
  // is passed on unchanged, which is how the relative paths "rt" and "cache" reach the lookup.
  for (const auto& [k, v] : row.env) g_env[k] = v.empty() || v[0] != '@' ? v : dir_.string() + v.substr(1);
  auto place = instance_socket_path("net.velmora.papp", &fake_env, ::getuid());
  if (!row.expected) {
    // The streamed text is evaluated just when the expectation fails, which is when there is a
    // path to read.
    EXPECT_FALSE(place.ok()) << *place;
    return;
  }
  ASSERT_TRUE(place.ok()) << place.error().message;
  EXPECT_EQ(*place, (dir_ / row.expected).string());
  struct stat st {};
  ASSERT_EQ(::lstat(fs::path(*place).parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  // The wide mask takes in the sticky and set-id bits too, so the mode must be 0700 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "nobody else can make, replace or reach a name in it";
}

const auto kNothing = [](const fs::path&, uid_t) {};
// What instance_socket_path() builds when it passes over the runtime folder: the cache folder, the
// identifier, "run", then the socket name with its dots turned to underscores.
constexpr const char* kFallback = "cache/net.velmora.papp/run/net_velmora_papp_si.sock";

// The first two rows use the runtime folder. A folder with any group or other bit is passed over:
// 0750 & 077 leaves 050. The same openness in the user's own "run" folder is narrowed to 0700
// instead, while another owner or a link there is refused. The rows with HOME show that the
// folders above "run" may be 0755. The final function makes the row names part of the test names,
// so they must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstanceSocketPlace,
    ::testing::Values(
        PlaceRow{"own_runtime_folder", false, [](const fs::path& b, uid_t) { make_folder(b / "rt", 0700); },
                 {{"XDG_RUNTIME_DIR", "@/rt"}, {"XDG_CACHE_HOME", "@/cache"}}, "rt/net_velmora_papp_si.sock"},
        PlaceRow{"runtime_folder_with_trailing_slash", false,
                 [](const fs::path& b, uid_t) { make_folder(b / "rt", 0700); },
                 {{"XDG_RUNTIME_DIR", "@/rt//"}}, "rt/net_velmora_papp_si.sock"},
        PlaceRow{"shared_runtime_folder_like_tmp", false,
                 [](const fs::path& b, uid_t) { make_folder(b / "shared", 01777); },
                 {{"XDG_RUNTIME_DIR", "@/shared"}, {"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"runtime_folder_open_to_the_group", false,
                 [](const fs::path& b, uid_t) { make_folder(b / "rt", 0750); },
                 {{"XDG_RUNTIME_DIR", "@/rt"}, {"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"another_users_runtime_folder", true,
                 [](const fs::path& b, uid_t other) { make_folder(b / "rt", 0700, other); },
                 {{"XDG_RUNTIME_DIR", "@/rt"}, {"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"missing_runtime_folder", false, kNothing,
                 {{"XDG_RUNTIME_DIR", "@/gone"}, {"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"relative_runtime_folder", false, [](const fs::path& b, uid_t) { make_folder(b / "rt", 0700); },
                 {{"XDG_RUNTIME_DIR", "rt"}, {"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"no_runtime_folder", false, kNothing, {{"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"no_cache_folder_either", false, [](const fs::path& b, uid_t) { make_folder(b / "home", 0755); },
                 {{"HOME", "@/home"}}, "home/.cache/net.velmora.papp/run/net_velmora_papp_si.sock"},
        PlaceRow{"relative_cache_folder_is_ignored", false,
                 [](const fs::path& b, uid_t) { make_folder(b / "home", 0755); },
                 {{"HOME", "@/home"}, {"XDG_CACHE_HOME", "cache"}},
                 "home/.cache/net.velmora.papp/run/net_velmora_papp_si.sock"},
        PlaceRow{"own_fallback_folder_left_open_is_narrowed", false,
                 [](const fs::path& b, uid_t) { make_folder(b / "cache/net.velmora.papp/run", 0777); },
                 {{"XDG_CACHE_HOME", "@/cache"}}, kFallback},
        PlaceRow{"fallback_folder_of_another_user", true,
                 [](const fs::path& b, uid_t other) { make_folder(b / "cache/net.velmora.papp/run", 0700, other); },
                 {{"XDG_CACHE_HOME", "@/cache"}}, nullptr},
        PlaceRow{"fallback_folder_is_a_link", false,
                 [](const fs::path& b, uid_t) {
                   make_folder(b / "shared", 01777);
                   make_folder(b / "cache/net.velmora.papp", 0700);
                   // mkdir finds the name taken and goes on; the open with O_NOFOLLOW then fails
                   // on the link, so the socket never lands in the shared folder behind it.
                   fs::create_directory_symlink(b / "shared", b / "cache/net.velmora.papp/run");
                 },
                 {{"XDG_CACHE_HOME", "@/cache"}}, nullptr}),
    [](const ::testing::TestParamInfo<PlaceRow>& row) { return std::string(row.param.name); });

// Another user's copy of the program, in its own process, listening at
// `path` until it is ended; it reports whether it ever got a message.
class ForeignCopy {
 public:
  ForeignCopy(const std::string& path, uid_t uid) {
    int ready[2];
    // Expectations rather than assertions, since an assertion returns from its function and cannot
    // be used in a constructor.
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(got_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(got_[0]);
      // The group goes first: once the process has given up root's uid it may no longer change its
      // group.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      bool received = false;
      SingleInstance theirs(path, [&](const auto&, const auto&) { received = true; });
      char outcome = static_cast<char>(theirs.start({"theirs"}));
      ::chmod(path.c_str(), 0666);  // as open as they can make it
      (void)!::write(ready[1], &outcome, 1);
      // Serves until the destructor kills it. As SIGKILL leaves no time for clean-up, the child
      // does not remove its socket file.
      for (;;) {
        g_main_context_iteration(nullptr, FALSE);
        // One byte for each received message seen here; the flag is cleared in the same statement
        // so that it is not reported twice.
        if (received) (void)!::write(got_[1], "m", 1), received = false;
        g_usleep(2000);
      }
    }
    ::close(ready[1]);
    ::close(got_[1]);
    char c = 9;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    outcome_ = static_cast<SingleInstance::Outcome>(c);
  }
  ~ForeignCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(got_[0]);
  }
  SingleInstance::Outcome outcome() const { return outcome_; }
  bool received_anything() const {
    pollfd p{got_[0], POLLIN, 0};
    // Polls without reading, so the byte stays in the pipe and the question can be asked again.
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  pid_t pid_ = -1;
  int got_[2] = {-1, -1};
  SingleInstance::Outcome outcome_{};
};

// The user's own copies still find each other, and links still arrive, with
// a socket of another user at the shared place the runtime folder names.
TEST_F(SingleInstanceTest, AnotherUsersCopyAtTheSharedPlaceDoesNotStopOurLinks) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = unused_uid();
  make_folder(dir_ / "shared", 01777);  // like /tmp
  ForeignCopy theirs((dir_ / "shared/net_velmora_papp_si.sock").string(), other);
  ASSERT_EQ(theirs.outcome(), SingleInstance::Outcome::Listening);

  g_env = {{"XDG_RUNTIME_DIR", (dir_ / "shared").string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  auto place = instance_socket_path("net.velmora.papp", &fake_env, ::getuid());
  ASSERT_TRUE(place.ok()) << place.error().message;
  // start_other() reads path_, so the later copy below goes to the chosen place as well.
  path_ = *place;

  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); });
  ASSERT_EQ(first.start({"/bin/velmora"}), SingleInstance::Outcome::Listening);
  EXPECT_EQ(start_other({"/bin/velmora", "velm://auth?access=a&refresh=r"}), SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(spin_until([&] { return !received.empty(); }, 3000));
  EXPECT_EQ(received[0], (std::vector<std::string>{"/bin/velmora", "velm://auth?access=a&refresh=r"}));
  EXPECT_FALSE(theirs.received_anything());

  // Nor can they take our name now or after we end.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (path_ + ".x").c_str());
    // Three tries as the other user: binding a socket, creating a file and connecting. The 0700
    // folder lets that user neither add nor look up a name, so each must fail; one success makes
    // the exit code 1.
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    bool made = ::open((path_ + ".y").c_str(), O_CREAT | O_WRONLY, 0666) >= 0;
    bool connected = send_raw(path_, "velm://auth?access=planted") == 0;
    ::_exit(bound || made || connected ? 1 : 0);
  }
  // -1 does not decode as a normal exit, so a waitpid that fails cannot pass the check below. Exit
  // code 3, when the switch of user failed, fails it too.
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user made or reached a name in our folder";
  spin_for(100);
  EXPECT_EQ(received.size(), 1u);
}

// What another user left in the user's own folder (say, before a uid was
// reused) is replaced; the user's copies never depend on it.
struct LeftoverRow {
  const char* name;
  // On Linux, connecting to a plain file or a dead socket is refused. A live listener accepts, and
  // is told apart by its uid.
  enum Kind { PlainFile, DeadSocket, Listener } kind;
};

void PrintTo(const LeftoverRow& row, std::ostream* os) { *os << row.name; }

class OtherUsersLeftover : public SingleInstanceTest, public ::testing::WithParamInterface<LeftoverRow> {};

TEST_P(OtherUsersLeftover, IsReplacedByTheUsersFirstCopy) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t other = unused_uid();
  g_env = {{"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  auto place = instance_socket_path("net.velmora.papp", &fake_env, ::getuid());
  ASSERT_TRUE(place.ok()) << place.error().message;
  path_ = *place;
  const fs::path folder = fs::path(path_).parent_path();
  std::unique_ptr<ForeignCopy> theirs;
  switch (GetParam().kind) {
    case LeftoverRow::PlainFile:
      ASSERT_GE(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
      ASSERT_EQ(::lchown(path_.c_str(), other, other), 0);
      break;
    case LeftoverRow::DeadSocket:
      ASSERT_TRUE(leave_dead_socket(path_));
      ASSERT_EQ(::lchown(path_.c_str(), other, other), 0);
      break;
    case LeftoverRow::Listener:
      // Opens the cache folder, the identifier's folder and "run", all of which the other user
      // must pass through to bind there. Just "run" is narrowed again below; that is enough to
      // close the way to the socket.
      for (const fs::path& f : {folder.parent_path().parent_path(), folder.parent_path(), folder})
        ::chmod(f.c_str(), 0777);  // only so that they can place it at all
      theirs = std::make_unique<ForeignCopy>(path_, other);
      ::chmod(folder.c_str(), 0700);
      ASSERT_EQ(theirs->outcome(), SingleInstance::Outcome::Listening);
      break;
  }
  std::vector<std::vector<std::string>> received;
  SingleInstance first(path_, [&](const auto& args, const auto&) { received.push_back(args); });
  // In all three cases start() ends in claim(true). Its rename needs write access to the folder,
  // not ownership of the file it replaces.
  ASSERT_EQ(first.start({"/bin/velmora"}), SingleInstance::Outcome::Listening);
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(start_other({"/bin/velmora", "velm://profile/demo"}), SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(spin_until([&] { return !received.empty(); }, 3000));
  EXPECT_EQ(received[0], (std::vector<std::string>{"/bin/velmora", "velm://profile/demo"}));
  if (theirs) EXPECT_FALSE(theirs->received_anything());
}

INSTANTIATE_TEST_SUITE_P(Rows, OtherUsersLeftover,
                         ::testing::Values(LeftoverRow{"plain_file", LeftoverRow::PlainFile},
                                           LeftoverRow{"socket_of_a_crashed_copy", LeftoverRow::DeadSocket},
                                           LeftoverRow{"listening_copy", LeftoverRow::Listener}),
                         [](const ::testing::TestParamInfo<LeftoverRow>& row) { return std::string(row.param.name); });

// Copies started at the same moment, as real processes: exactly one becomes
// the first copy and every other hands over to it, also when a crashed
// copy's socket file is in the way.
struct RaceRow {
  const char* name;
  int copies;
  bool stale_file;
};

void PrintTo(const RaceRow& row, std::ostream* os) { *os << row.name; }

class SimultaneousStarts : public SingleInstanceTest, public ::testing::WithParamInterface<RaceRow> {};

TEST_P(SimultaneousStarts, ExactlyOneListens) {
  const RaceRow& row = GetParam();
  // The outcome depends on timing, so one good round would prove little.
  for (int round = 0; round < 25; ++round) {
    // The winner of the last round left with _exit and did not remove its socket file.
    fs::remove(path_);
    if (row.stale_file) {
      ASSERT_TRUE(leave_dead_socket(path_));
    }
    // `ready` tells the test that a copy is up, closing `go` releases them all together, `results`
    // carries the outcomes, and `hold` keeps the winner alive. Children close their write ends of
    // `go` and `hold`; otherwise the reads that wait for end of file would not return.
    int ready[2], go[2], results[2], hold[2];
    // The results are joined with |, so the sum is 0 just when all four calls succeeded.
    ASSERT_EQ(::pipe(ready) | ::pipe(go) | ::pipe(results) | ::pipe(hold), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < row.copies; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // The path and four descriptor numbers, joined by commas, as in
        // "/tmp/vsi-42/si.sock,5,6,9,10". Plain pipe() descriptors stay open across exec, so the
        // numbers still hold in the new program.
        std::string plan = path_ + "," + std::to_string(ready[1]) + "," + std::to_string(go[0]) + "," +
                           std::to_string(results[1]) + "," + std::to_string(hold[0]);
        ::setenv("VELMORA_TEST_RACER", plan.c_str(), 1);
        ::close(go[1]);
        ::close(hold[1]);
        // Hides the test report that the re-executed binary would print among this one's.
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 1);
        ::execl("/proc/self/exe", "racer", "--gtest_filter=SingleInstanceRacer.Copy", nullptr);
        ::_exit(127);
      }
      pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(results[1]);
    ::close(hold[0]);
    char c;
    for (int i = 0; i < row.copies; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a copy did not start";
    ::close(go[1]);  // all at once
    std::map<SingleInstance::Outcome, int> outcomes;
    // All outcomes are read before `hold` is closed. If the winner left sooner, a slower copy
    // would meet a dead socket and become a second listener.
    for (int i = 0; i < row.copies; ++i) {
      ASSERT_EQ(::read(results[0], &c, 1), 1);
      ++outcomes[static_cast<SingleInstance::Outcome>(c)];
    }
    ::close(hold[1]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(results[0]);
    ASSERT_EQ(outcomes[SingleInstance::Outcome::Listening], 1) << "round " << round;
    // Together with the count above this accounts for each copy, so none may end as Unprotected.
    ASSERT_EQ(outcomes[SingleInstance::Outcome::HandedOver], row.copies - 1) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SimultaneousStarts,
                         ::testing::Values(RaceRow{"two_copies_no_file", 2, false},
                                           RaceRow{"three_copies_no_file", 3, false},
                                           RaceRow{"three_copies_stale_file", 3, true}),
                         [](const ::testing::TestParamInfo<RaceRow>& row) { return std::string(row.param.name); });

// One copy of SimultaneousStarts, in its own process.
TEST(SingleInstanceRacer, Copy) {
  const char* plan = std::getenv("VELMORA_TEST_RACER");
  // The ordinary run of the binary also reaches this test, without the variable.
  if (!plan) GTEST_SKIP() << "runs only as a copy started by SimultaneousStarts";
  char path[256];
  int ready, go, result, hold;
  // At most 255 characters leave room for the terminator. The path ends at the first comma, so it
  // must not contain one.
  if (std::sscanf(plan, "%255[^,],%d,%d,%d,%d", path, &ready, &go, &result, &hold) != 5) ::_exit(2);
  SingleInstance copy(path, [](const auto&, const auto&) {});
  char c = 'r';
  (void)!::write(ready, &c, 1);
  (void)!::read(go, &c, 1);  // returns when the test closes its end
  auto outcome = copy.start({"racer"});
  c = static_cast<char>(outcome);
  (void)!::write(result, &c, 1);
  // The winner waits without running its loop: the others need just its listen queue to connect,
  // send and leave. The read ends when the test closes `hold`.
  if (outcome == SingleInstance::Outcome::Listening) (void)!::read(hold, &c, 1);
  ::_exit(0);
}
}  // namespace
}  // namespace shell
