/*
 * Runs the three commands through a real router against a scratch cache folder and a recording
 * presence client. The fixture wires these together before each test, and call() dispatches one
 * request and hands back its answer. Tests then look at the answer and at two side effects, the
 * folder on disk and the list of sent activities, so a refusal can be shown to have done no work.
 * The last two tests use DiscordRPC directly, without a router.
 */
#include "commands.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using shell::ErrorKind;
using shell::Json;

// DiscordRPC takes ownership of its client, so the record lives in a vector outside it, which must
// outlive the client.
struct RecordingClient : PresenceClient {
  std::vector<Json>* sent;
  explicit RecordingClient(std::vector<Json>* s) : sent(s) {}
  shell::Status set_activity(const Json& activity) override {
    sent->push_back(activity);
    return shell::ok_status();
  }
};

// Drives the router the way the bridge does and captures the one answer.
class CommandsTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and the first remove_all clears what a
  // crashed run left. The folder is deliberately not created: its absence later proves that no
  // command wrote anything.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-cmd-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    cache_ = std::make_unique<CacheFiles>(dir_.string());
    presence_ = std::make_unique<DiscordRPC>(std::make_unique<RecordingClient>(&sent_), "Velmora");
    install_native_commands(router_, *cache_, *presence_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The responder captures locals by reference, so the answer has to arrive before dispatch
  // returns; a late or missing one leaves the count at 0 and fails the check.
  shell::Result<Json> call(const std::string& name, const Json& args,
                           shell::Caller caller = {"main", true}) {
    std::optional<shell::Result<Json>> answer;
    int answers = 0;
    router_.dispatch(caller, name, args, shell::Responder([&](const shell::Result<Json>& r) {
                       answer = r;
                       ++answers;
                     }));
    EXPECT_EQ(answers, 1) << "every call gets exactly one answer";
    // Falls back to an error, so a command that never answered does not make the test read an
    // empty optional.
    return answer.value_or(shell::Error::failed("no answer"));
  }

  // Members are destroyed in reverse order: the router goes before the cache and presence its
  // commands were given, and the client goes before the vector it writes to.
  fs::path dir_;
  std::vector<Json> sent_;
  std::unique_ptr<CacheFiles> cache_;
  std::unique_ptr<DiscordRPC> presence_;
  shell::Router router_;
};

TEST_F(CommandsTest, WriteThenReadThroughTheRouter) {
  // An argument the command does not know, here "extra", is ignored rather than refused.
  auto w = call("write_json", {{"filename", "a.json"}, {"data", "{\"x\":1}"}, {"extra", 5}});
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_TRUE(w->is_null());
  auto r = call("read_json", {{"filename", "a.json"}});
  ASSERT_TRUE(r.ok());
  // The data travels as a string: the expected value is JSON text inside a JSON string, not a
  // parsed object.
  EXPECT_EQ(*r, Json("{\"x\":1}"));
}

struct ArgCase {
  const char* label;
  const char* command;
  Json args;
  const char* key;  // the key the rejection must name
};

class ArgumentErrors : public CommandsTest, public ::testing::WithParamInterface<ArgCase> {};

// Checks the message for both the key in backquotes and the command name, then that neither side
// effect took place.
TEST_P(ArgumentErrors, RejectBeforeTheBodyRuns) {
  const ArgCase& c = GetParam();
  auto r = call(c.command, c.args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArguments);
  EXPECT_NE(r.error().message.find(std::string("`") + c.key + "`"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find(c.command), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dir_)) << "no file may be touched";
  EXPECT_TRUE(sent_.empty()) << "no presence work may happen";
}

// Some rows fix which key is reported when several are bad: {"data": 1} lacks a filename and has a
// number for data, and filename is named. A null counts as a bad value, not as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgumentErrors,
    ::testing::Values(
        ArgCase{"read_missing", "read_json", Json::object(), "filename"},
        ArgCase{"read_number", "read_json", {{"filename", 7}}, "filename"},
        ArgCase{"write_missing_data", "write_json", {{"filename", "a.json"}}, "data"},
        ArgCase{"write_null_data", "write_json", {{"filename", "a.json"}, {"data", nullptr}}, "data"},
        ArgCase{"write_object_data", "write_json", {{"filename", "a"}, {"data", {{"k", 1}}}}, "data"},
        ArgCase{"write_first_missing_wins", "write_json", {{"data", 1}}, "filename"},
        ArgCase{"presence_no_state", "update_rich_presence", {{"details", "a"}, {"largeImage", "b"}}, "stateText"},
        ArgCase{"presence_no_details", "update_rich_presence", {{"stateText", "a"}}, "details"},
        ArgCase{"presence_array_image", "update_rich_presence",
                {{"details", "a"}, {"stateText", "b"}, {"largeImage", Json::array()}}, "largeImage"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(CommandsTest, UnknownNamesAreNotFound) {
  // Names must match exactly: case, a trailing space and an empty name all matter, and malformed
  // plugin names get the same NotFound.
  for (const char* name : {"READ_JSON", "read_json ", "readJson", "", "plugin:nothing|here", "plugin:", "plugin:x"}) {
    auto r = call(name, Json::object());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << name;
  }
}

TEST_F(CommandsTest, ForeignCallersAreRefusedBeforeAnything) {
  // Each caller differs from the accepted {"main", true} in one field, and the arguments are
  // valid, so either difference alone must cause the refusal.
  for (shell::Caller caller : {shell::Caller{"main", false}, shell::Caller{"other", true}}) {
    auto r = call("write_json", {{"filename", "a.json"}, {"data", "x"}}, caller);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(CommandsTest, PresenceSendsTheActivityAsGiven) {
  // Empty strings are valid and are sent as empty fields, not dropped.
  ASSERT_TRUE(call("update_rich_presence", {{"details", ""}, {"stateText", ""}, {"largeImage", "logo"}}).ok());
  ASSERT_TRUE(call("update_rich_presence", {{"details", "Смотрит"}, {"stateText", "Серия 2"}, {"largeImage", "x"}}).ok());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0], (Json{{"details", ""}, {"state", ""}, {"assets", {{"large_image", "logo"}, {"large_text", "Velmora"}}}}));
  EXPECT_EQ(sent_[1]["details"], "Смотрит");
  EXPECT_EQ(sent_[1]["assets"]["large_text"], sent_[0]["assets"]["large_text"]);
}

TEST(Presence, WithoutClientEveryUpdateSaysNotInitialized) {
  DiscordRPC rpc(nullptr, "Velmora");
  // The second round shows that a failed update without a client does not change the state: the
  // message stays the same.
  for (int i = 0; i < 2; ++i) {
    auto r = rpc.update("a", "b", "c");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Discord RPC client is not initialized");
  }
}

TEST(Presence, AbnormalEndBreaksTheLockForLaterUpdates) {
  struct Throwing : PresenceClient {
    shell::Status set_activity(const Json&) override { throw std::runtime_error("boom"); }
  };
  DiscordRPC rpc(std::make_unique<Throwing>(), "Velmora");
  // The exception does not escape update(): its text becomes the error. The next update reports
  // the broken lock instead.
  EXPECT_EQ(rpc.update("a", "b", "c").error().message, "boom");
  auto again = rpc.update("a", "b", "c");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message.find("broken"), std::string::npos);
}

}  // namespace
}  // namespace velmora
