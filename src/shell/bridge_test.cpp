/*
 * Tests the bridge from the message text to the answer, with spies in place of the web view.
 * Tables of envelopes, depths and sizes go through parse_request; router tests then call dispatch
 * with a hand-made Caller and catch the answer in an optional, which is empty until the call
 * settles. Channel tests change the document number the spy reports, to play a reload between
 * opening a channel and sending on it. Origins of URLs and the memory of document keys are tested
 * here as well.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "shell/app.h"

namespace shell {
namespace {

// The label becomes part of the test's name, so it may hold only letters, digits and underscores.
struct RequestCase {
  const char* label;
  const char* text;
  bool ok;
};

class ParseRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequest, AcceptsOnlyWellFormedEnvelopes) {
  auto r = parse_request(GetParam().text);
  EXPECT_EQ(r.ok(), GetParam().ok) << GetParam().text;
}

// The secret is the text before the first newline, whatever follows; a
// newline inside the call's JSON is the JSON's.
TEST(ParseRequest, SecretIsTheFirstLine) {
  // The first newline is at index 4, which ends the secret 0a1b. The second one stands between two
  // members of the object, where JSON allows white space, and the secret inside args is an
  // ordinary argument.
  auto r = parse_request("0a1b\n{\"cmd\":\"x\",\n\"args\":{\"secret\":\"other\"}}");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->secret, "0a1b");
  EXPECT_EQ(r->cmd, "x");
  EXPECT_EQ(r->args, Json({{"secret", "other"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, ParseRequest,
    ::testing::Values(
        RequestCase{"full", "s\n" R"({"cmd":"read_json","args":{"filename":"a"}})", true},
        RequestCase{"no_args", "s\n" R"({"cmd":"x"})", true},
        RequestCase{"null_args", "s\n" R"({"cmd":"x","args":null})", true},
        RequestCase{"empty_secret", "\n" R"({"cmd":"x"})", true},
        RequestCase{"array_args", "s\n" R"({"cmd":"x","args":[1]})", false},
        RequestCase{"string_args", "s\n" R"({"cmd":"x","args":"a"})", false},
        RequestCase{"no_secret_line", R"({"cmd":"x","args":{}})", false},
        RequestCase{"secret_inside_the_json", R"({"secret":"s","cmd":"x"})", false},
        RequestCase{"numeric_cmd", "s\n" R"({"cmd":1})", false},
        RequestCase{"no_cmd", "s\n" R"({"args":{}})", false},
        RequestCase{"not_json", "s\nread_json", false}, RequestCase{"array", "s\n[]", false},
        RequestCase{"truncated", "s\n" R"({"cmd":"x")", false},
        RequestCase{"lone_surrogate", "s\n" R"({"cmd":"x","args":{"a":"\ud800"}})", false}),
    [](const auto& row) { return std::string(row.param.label); });

// Nested `depth` levels in all, the envelope included.
std::string nested_message(int depth, std::string_view inner = "1") {
  // The envelope and args are two levels, so a depth of 256 takes 254 brackets. depth must be at
  // least 2: a negative count would become a huge string size.
  std::string args = std::string(depth - 2, '[') + std::string(inner) + std::string(depth - 2, ']');
  return "s\n" R"({"cmd":"x","args":{"a":)" + args + "}}";
}

// The text is a std::string here because the messages are built at run time.
struct DepthCase {
  const char* label;
  std::string text;
  bool ok;
};

class MessageDepth : public ::testing::TestWithParam<DepthCase> {};

// Copying and encoding a value recurse per level: a deep message is refused
// before it is parsed instead of overflowing the stack.
TEST_P(MessageDepth, IsBounded) {
  auto r = parse_request(GetParam().text);
  EXPECT_EQ(r.ok(), GetParam().ok);
  // A message at the limit must also come through with its argument, not merely be accepted.
  if (r.ok()) {
    EXPECT_TRUE(r->args.contains("a"));
  } else {
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArguments);
  }
}

// The two cases around the limit fix it exactly: 256 levels pass and 257 do not. The last case
// nests 3 levels, but its string holds 1000 brackets and, after an escaped quote, a brace. It
// passes only if the depth scan skips strings and does not take the escaped quote for the end of
// one.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, MessageDepth,
    ::testing::Values(DepthCase{"at_the_limit", nested_message(kMaxMessageDepth), true},
                      DepthCase{"one_beyond", nested_message(kMaxMessageDepth + 1), false},
                      DepthCase{"far_beyond", nested_message(200000), false},
                      DepthCase{"brackets_in_strings_do_not_count",
                                nested_message(3, "\"" + std::string(1000, '[') + "\\\"{\""), true}),
    [](const auto& row) { return std::string(row.param.label); });

// A message of exactly `size` bytes whose one argument is a long string.
std::string message_of_size(std::size_t size) {
  // The head is 26 bytes and the tail 3, so size must be at least 29; anything less would wrap the
  // unsigned subtraction.
  const std::string head = "s\n" R"({"cmd":"x","args":{"a":")", tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Size is the first thing looked at: a message past the bound is refused as
// too large even when it is also nested too deeply or is no JSON at all.
TEST(MessageSize, IsBoundedBeforeParsing) {
  auto at = parse_request(message_of_size(kMaxMessageBytes));
  ASSERT_TRUE(at.ok()) << at.error().message;
  // 29 is the length of everything around the string, so the argument arrives whole even in the
  // largest message allowed.
  EXPECT_EQ(at->args["a"].get_ref<const std::string&>().size(), kMaxMessageBytes - 29);

  const std::string too_large = "bridge message larger than " + std::to_string(kMaxMessageBytes) + " bytes";
  // Two bytes over the bound, nested far too deeply and no valid JSON. Getting the size message
  // for it shows that the size is checked first.
  std::string deep = "s\n" + std::string(kMaxMessageBytes, '[');
  for (const std::string& text : {message_of_size(kMaxMessageBytes + 1), deep}) {
    auto r = parse_request(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArguments);
    EXPECT_EQ(r.error().message, too_large);
  }
}

TEST(Answer, EnvelopesValueOrError) {
  // A null result still has its ok key, so the page can tell it from a failure.
  EXPECT_EQ(encode_answer(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_answer(Json("Файл")), "{\"ok\":\"Файл\"}");
  EXPECT_EQ(encode_answer(Error::failed("Файл не найден")), "{\"err\":\"Файл не найден\"}");
  // Invalid UTF-8 from a file or a socket is replaced, never thrown.
  EXPECT_NO_THROW(encode_answer(Json(std::string("\xff", 1))));
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<Result<Json>> answers;
  {
    // Both responders share one slot, so the first answer, given through the copy, also closes the
    // original. The block ends before the count is checked, to show that destroying answered
    // responders adds nothing.
    Responder r([&](const Result<Json>& a) { answers.push_back(a); });
    Responder copy = r;
    copy.resolve(1);
    r.reject(Error::failed("late"));
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value(), Json(1));

  // The list is emptied so that the rejection counted next can only come from the responder
  // destroyed on the following line.
  answers.clear();
  { Responder dropped([&](const Result<Json>& a) { answers.push_back(a); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok()) << "a dropped call must still settle";
}

// Records channel messages and ignores events. It leaves document() at the base class's 0, which
// matches the document of a Caller that names none, so channels opened in such calls are open.
struct SinkSpy : PageSink {
  std::vector<std::pair<std::uint64_t, Json>> messages;
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_channel(std::uint64_t id, const Json& m) override { messages.emplace_back(id, m); }
};

TEST(Router, ServiceCommandsPassTheAuthorizerFirst) {
  Router router;
  int ran = 0;
  router.add_service_command_sync("app", "version", [&](const Args&) -> Result<Json> {
    ++ran;
    return Json("0.4.5");
  });
  router.add_service_command_sync("window", "set_size", [&](const Args&) -> Result<Json> {
    ++ran;
    return Json(nullptr);
  });
  // Allows one command by name and refuses the rest, whether or not it is registered.
  router.set_authorizer([](const Caller&, std::string_view service, std::string_view command,
                           const Json&) -> std::optional<Error> {
    if (service == "app" && command == "version") return std::nullopt;
    return Error{ErrorKind::NotAllowed, "no"};
  });
  // The result can be read at once because the handlers are synchronous and the refusals are given
  // inside dispatch; a call still pending would leave the optional empty.
  auto call = [&](const std::string& name) {
    std::optional<Result<Json>> out;
    router.dispatch({"main", true}, name, Json::object(), Responder([&](const Result<Json>& r) { out = r; }));
    return *out;
  };
  EXPECT_EQ(call("plugin:app|version").value(), "0.4.5");
  EXPECT_EQ(call("plugin:window|set_size").error().kind, ErrorKind::NotAllowed);
  // This command was never registered. NotAllowed instead of NotFound shows that the authorizer is
  // asked before the lookup.
  EXPECT_EQ(call("plugin:window|no_such").error().kind, ErrorKind::NotAllowed);
  // A name without a bar is refused before the authorizer sees it, which would have said
  // NotAllowed.
  EXPECT_EQ(call("plugin:app").error().kind, ErrorKind::NotFound);
  // Only the allowed call reached its handler; the refused set_size did not count.
  EXPECT_EQ(ran, 1);
}

TEST(Router, ChannelsDeliverInOrderAndAsyncAnswersSettleLater) {
  SinkSpy spy;
  auto slot = std::make_shared<PageSink*>(&spy);
  Router router;
  router.set_sink(slot);
  std::optional<Responder> pending;
  // The messages go out before the answer, and the responder is moved to pending. Without that it
  // would be destroyed when the handler returns, and the call would be rejected.
  router.add_service_command("stream", "start", [&](const Args& a, Responder r) {
    auto ch = a.channel("onEvent");
    if (!ch) return r.reject(ch.error());
    for (int i = 0; i < 3; ++i) ch->send(i);
    pending = std::move(r);
  });
  std::optional<Result<Json>> out;
  router.dispatch({"main", true}, "plugin:stream|start", {{"onEvent", {{"__channel", 9}}}},
                  Responder([&](const Result<Json>& r) { out = r; }));
  EXPECT_FALSE(out) << "not answered until the service says so";
  ASSERT_TRUE(pending);
  pending->resolve("done");
  ASSERT_TRUE(out && out->ok());
  ASSERT_EQ(spy.messages.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(spy.messages[i], std::make_pair(std::uint64_t{9}, Json(i)));

  out.reset();
  // A string is not an object with a __channel key, so the handler rejects at once and out is
  // filled before dispatch returns.
  router.dispatch({"main", true}, "plugin:stream|start", {{"onEvent", "nope"}},
                  Responder([&](const Result<Json>& r) { out = r; }));
  EXPECT_EQ(out->error().kind, ErrorKind::InvalidArguments);
}

// A page side whose document can be replaced, as by a reload or a crash.
struct DocumentSink : SinkSpy {
  // Tests change this to play a reload. It starts at 1 so that a call which leaves its document at
  // 0 is not taken for the current one.
  std::uint64_t shown = 1;
  std::uint64_t document() const override { return shown; }
};

// Opens a channel through the router, as the document that is shown now.
Channel open_channel(Router& router, const DocumentSink& sink, std::uint64_t id) {
  std::optional<Channel> out;
  // A second open_channel on the same router replaces this handler, so each call fills its own out
  // and not that of the call before.
  router.add_service_command_sync("stream", "open", [&](const Args& a) -> Result<Json> {
    auto ch = a.channel("onEvent");
    if (ch) out = *ch;
    return Json(nullptr);
  });
  // The caller carries the number of the document shown now, and Args passes it on to the channel.
  router.dispatch({"main", true, sink.document()}, "plugin:stream|open", {{"onEvent", {{"__channel", id}}}},
                  Responder([](const Result<Json>&) {}));
  EXPECT_TRUE(out);
  return *out;
}

struct DocumentCase {
  const char* label;
  std::uint64_t made_in;  // the document shown when the channel was opened
  std::uint64_t shown;    // the document shown when the message is sent
  bool delivered;
};
class ChannelDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(ChannelDocument, DeliversOnlyToTheDocumentThatOpenedIt) {
  DocumentSink sink;
  Router router;
  router.set_sink(std::make_shared<PageSink*>(&sink));
  // Set before the channel is opened, because the number is stored in the channel then and
  // compared again at each send.
  sink.shown = GetParam().made_in;
  Channel ch = open_channel(router, sink, 1);
  sink.shown = GetParam().shown;
  ch.send("late");
  EXPECT_EQ(sink.messages.size(), GetParam().delivered ? 1u : 0u);
}

// Any other number closes the channel, not just the next one: 4 to 6 is dropped like 4 to 5. Zero
// is a document number like the others, not a sign for none.
INSTANTIATE_TEST_SUITE_P(Documents, ChannelDocument,
                         ::testing::Values(DocumentCase{"same_document", 4, 4, true},
                                           DocumentCase{"after_a_reload", 4, 5, false},
                                           DocumentCase{"after_a_crash_and_a_new_load", 4, 6, false},
                                           DocumentCase{"first_document", 0, 0, true}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST(ChannelDocument, ANewDocumentsChannelWithTheSameIdGetsOnlyItsOwnMessages) {
  DocumentSink sink;
  Router router;
  router.set_sink(std::make_shared<PageSink*>(&sink));
  // This channel keeps document 1 and id 1, the later one document 2 and id 1. When both send,
  // document 2 is shown, so only the later one delivers; the id alone could not tell them apart.
  Channel old_one = open_channel(router, sink, 1);
  ++sink.shown;  // reloaded: the new document numbers its channels from 1 again
  Channel new_one = open_channel(router, sink, 1);
  old_one.send("for the old document");
  new_one.send("for the new one");
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0], std::make_pair(std::uint64_t{1}, Json("for the new one")));
}

TEST(Router, ThrowingHandlerBecomesARejection) {
  Router router;
  // A command called by its bare name throws before it has a result, so the call is still
  // unanswered when dispatch catches the exception and rejects with its text.
  router.add_command("boom", [](const Args&) -> Result<Json> { throw std::runtime_error("kaput"); });
  std::optional<Result<Json>> out;
  router.dispatch({"main", true}, "boom", Json::object(), Responder([&](const Result<Json>& r) { out = r; }));
  EXPECT_EQ(out->error().message, "kaput");
}

struct OriginCase {
  const char* url;
  const char* origin;
};
class Origin : public ::testing::TestWithParam<OriginCase> {};
TEST_P(Origin, OfUrl) { EXPECT_EQ(origin_of(GetParam().url), GetParam().origin); }
// The host is taken whole, so localhost.evil.com gives an origin that begins like the app's but is
// not equal to it; origins must be compared for equality, not by prefix. A port stays in the
// origin, and about:blank has none for lack of "://". The tests are numbered because URLs hold
// characters that test names may not.
INSTANTIATE_TEST_SUITE_P(
    Urls, Origin,
    ::testing::Values(OriginCase{"velmora://localhost/", "velmora://localhost"},
                      OriginCase{"velmora://localhost/index.html?x#y", "velmora://localhost"},
                      OriginCase{"VELMORA://localhost", "velmora://localhost"},
                      OriginCase{"http://127.0.0.1:5173/", "http://127.0.0.1:5173"},
                      OriginCase{"https://kodik.example/embed?x", "https://kodik.example"},
                      OriginCase{"velmora://localhost.evil.com/", "velmora://localhost.evil.com"},
                      OriginCase{"about:blank", ""}, OriginCase{"", ""}, OriginCase{"velmora:///x", ""}),
    [](const auto& row) { return "url" + std::to_string(row.index); });

}  // namespace
}  // namespace shell

namespace shell {
namespace {

TEST(DocumentKeys, ACallIsTheDocumentsWhoseKeyItCarries) {
  DocumentKeys keys;
  EXPECT_EQ(keys.document_of("first", 1), 1u);
  // The next document committed; a call of the first still on its way.
  EXPECT_EQ(keys.document_of("first", 2), 1u) << "late, so not the new document's";
  EXPECT_EQ(keys.document_of("second", 2), 2u);
  // Asking again with a later document does not move the key: it stays with 2.
  EXPECT_EQ(keys.document_of("second", 3), 2u);
  // Only the last few are remembered; the oldest key goes first.
  for (int i = 0; i < static_cast<int>(DocumentKeys::kRemembered); ++i) keys.document_of("k" + std::to_string(i), 4);
  // The two keys above and 16 new ones make 18, two more than are kept, so first and second were
  // dropped. first is now stored anew, under document 9.
  EXPECT_EQ(keys.document_of("first", 9), 9u) << "forgotten";
}

}  // namespace
}  // namespace shell
