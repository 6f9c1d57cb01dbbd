/*
 * Checks how a page's media report is parsed and shown on a system panel, and how the panel's
 * commands travel back to the page. The first tests call the parsing, clock and jump functions
 * directly. The fixture tests send updates through a real Router and read what a fake panel logged
 * and a fake runtime emitted. The plugin hands over its command sink when it makes the panel, so a
 * test must send an accepted session before it can issue a command. A page going away is played by
 * calling the callback stored in runtime.gone, with page.now raised first where the document
 * number matters.
 */
#include "shell/media_controls.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

using namespace std::chrono_literals;

// A valid report that the tests bend one member at a time, so a refusal can be put down to that
// member. Its fractions (150.5, 1.5, 0.75) are exact in binary, which lets the parse test compare
// doubles with EXPECT_EQ.
Json full_session() {
  return {{"track", "14-1-AniDUB"}, {"title", "Город"},   {"artist", "1 серия (AniDUB)"},
          {"artUrl", "https://img.example/p.jpg"},         {"length", 150.5}, {"status", "playing"},
          {"position", 96.0},      {"rate", 1.5},          {"stalled", false}, {"volume", 0.75},
          {"canPlay", true},       {"canPause", true},     {"canSeek", true},  {"canGoNext", true},
          {"canGoPrevious", false}};
}

// Takes base by value and returns the changed copy, so calls can be nested to replace several
// members and the caller's report stays as it was.
Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

TEST(MediaSession, ReadsEveryMember) {
  auto parsed = parse_media_session(full_session());
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Two layers are unwrapped: the result says whether the report was valid, the optional inside it
  // whether there is a player. A null report below passes the first and is empty in the second.
  ASSERT_TRUE(*parsed);
  const MediaSession& s = **parsed;
  EXPECT_EQ(s.track, "14-1-AniDUB");
  EXPECT_EQ(s.title, "Город");
  EXPECT_EQ(s.artist, "1 серия (AniDUB)");
  EXPECT_EQ(s.art_url, "https://img.example/p.jpg");
  EXPECT_EQ(s.length, 150.5);
  EXPECT_EQ(s.status, PlaybackStatus::Playing);
  EXPECT_EQ(s.position, 96.0);
  EXPECT_EQ(s.rate, 1.5);
  EXPECT_EQ(s.volume, 0.75);
  EXPECT_TRUE(s.can_play && s.can_pause && s.can_seek && s.can_go_next);
  EXPECT_FALSE(s.can_go_previous || s.stalled);

  auto none = parse_media_session(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "null is no player";
}

TEST(MediaSession, RefusesWhatIsOffItsBounds) {
  // One byte per character, so the rows below sit exactly on the bound (accepted) and one byte
  // past it (refused).
  const std::string at_bound(kMaxMediaText, 'a');
  // A wrong member refuses the whole report, but a missing one does not: the empty object passes
  // while the empty array fails. The NUL row gives its length, 3, because a plain literal would
  // end at the NUL. A position past kMaxMediaSeconds is refused even though one merely past the
  // length is clamped, so the range check must look at the value as reported.
  struct Row {
    const char* label;
    Json session;
    bool ok;
  } rows[] = {
      {"not an object", Json::array(), false},
      {"text at the bound", with(full_session(), "title", at_bound), true},
      {"text a byte over", with(full_session(), "title", at_bound + "a"), false},
      {"artist a byte over", with(full_session(), "artist", at_bound + "a"), false},
      {"track a byte over", with(full_session(), "track", at_bound + "a"), false},
      {"art address over its bound", with(full_session(), "artUrl", "https://x/" + std::string(kMaxMediaUrl, 'a')), false},
      {"not UTF-8", with(full_session(), "title", std::string("\xff\xfe")), false},
      {"a NUL inside", with(full_session(), "title", std::string("a\0b", 3)), false},
      {"title a number", with(full_session(), "title", 5), false},
      {"negative position", with(full_session(), "position", -1), false},
      {"position past a week", with(full_session(), "position", kMaxMediaSeconds + 1), false},
      {"length a string", with(full_session(), "length", "150"), false},
      {"rate 0", with(full_session(), "rate", 0), false},
      {"rate 17", with(full_session(), "rate", 17), false},
      {"volume over 1", with(full_session(), "volume", 1.01), false},
      {"unknown status", with(full_session(), "status", "buffering"), false},
      {"flag as text", with(full_session(), "canPlay", "true"), false},
      {"members left out", Json::object(), true},
  };
  for (const Row& r : rows) {
    auto parsed = parse_media_session(r.session);
    EXPECT_EQ(parsed.ok(), r.ok) << r.label;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidArguments) << r.label;
    }
  }
}

// An address of the wrong kind does not refuse the report: parsing succeeds and art_url is left
// empty, so the player still shows without a picture. The scheme is matched in any case, yet the
// address is kept as it was written. A file address that names a host is dropped.
TEST(MediaSession, KeepsOnlyLocalFileAndTlsArt) {
  struct Row {
    const char* given;
    const char* kept;
  } rows[] = {
      {"https://img.example/p.jpg", "https://img.example/p.jpg"},
      {"HTTPS://img.example/p.jpg", "HTTPS://img.example/p.jpg"},
      {"file:///home/u/.cache/p.jpg", "file:///home/u/.cache/p.jpg"},
      {"http://img.example/p.jpg", ""},
      {"file://host/p.jpg", ""},
      {"javascript:alert(1)", ""},
      {"velmora://localhost/p.jpg", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    auto parsed = parse_media_session(with(full_session(), "artUrl", r.given));
    ASSERT_TRUE(parsed && *parsed) << r.given;
    EXPECT_EQ((*parsed)->art_url, r.kept) << r.given;
  }
}

TEST(MediaSession, PositionFollowsTheClockOnlyWhilePlaying) {
  MediaSession playing = **parse_media_session(full_session());  // at 96 s, rate 1.5, 150.5 s long
  // Each copy differs from the playing session in one member, so a changed result comes from that
  // member.
  MediaSession paused = playing, stalled = playing, endless = playing;
  paused.status = PlaybackStatus::Paused;
  stalled.stalled = true;
  endless.length = 0;
  struct Row {
    const char* label;
    // A reference, so the sessions above must outlive the table.
    const MediaSession& s;
    std::chrono::steady_clock::duration elapsed;
    double expected;
  } rows[] = {
      {"playing, 2 s at 1.5", playing, 2s, 99.0},
      {"playing, no time", playing, 0s, 96.0},
      {"playing past the end", playing, 60s, 150.5},
      {"paused", paused, 10s, 96.0},
      {"stalled", stalled, 10s, 96.0},
      {"no known length", endless, 60s, 186.0},
  };
  // Elapsed time counts at the playback rate: 96 + 2 * 1.5 = 99. After 60 s the sum is 96 + 90 =
  // 186, which is held at the length of 150.5; with length 0 the length is unknown and 186 stands.
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(position_after(r.s, r.elapsed), r.expected) << r.label;
  auto clamped = parse_media_session(with(with(full_session(), "position", 200), "length", 150));
  EXPECT_EQ((*clamped)->position, 150) << "a report past the length is held at it";
}

TEST(MediaSession, AJumpIsAReportOffTheCourse) {
  MediaSession before = **parse_media_session(with(full_session(), "rate", 1));  // playing at 96 s
  // Builds the next report from the earlier one, changing only the position and, if asked, the
  // track.
  auto at = [&](double position, const char* track = "14-1-AniDUB") {
    MediaSession s = before;
    s.position = position;
    s.track = track;
    return s;
  };
  // At rate 1 a session at 96 s should stand at 101 after 5 s. A report of 101.9 is 0.9 s off and
  // still on course, while 91 is 10 s off and a jump. Position 0 is far off too, but the track has
  // changed, so it is a new item and not a jump.
  struct Row {
    const char* label;
    std::chrono::steady_clock::duration elapsed;
    MediaSession now;
    bool jump;
  } rows[] = {
      {"on course after 5 s", 5s, at(101), false},
      {"within a second", 5s, at(101.9), false},
      {"back 10 s", 5s, at(91), true},
      {"to 30 s", 0s, at(30), true},
      {"another episode starts at 0", 5s, at(0, "14-2-AniDUB"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(jumped(before, r.elapsed, r.now), r.jump) << r.label;
}

// Keeps emitted events for the tests to compare, and holds the document-gone callbacks so that a
// test decides when the document goes.
struct RecordingRuntime : Runtime {
  Resources r;
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<std::function<void()>> gone;
  void emit(const std::string& event, const Json& payload) override { emitted.emplace_back(event, payload); }
  void on_document_gone(std::function<void()> fn) override { gone.push_back(std::move(fn)); }
  void add_user_script(std::string) override {}
  void quit() override {}
  Resources& resources() override { return r; }
};

// The plugin owns the panel, so what it was told goes into a shared Log that the fixture can read
// whatever becomes of the panel.
struct FakePanel : MediaPanel {
  struct Log {
    std::vector<std::pair<MediaSession, bool>> shown;
    int hidden = 0;
    // Filled by the factory in SetUp and not by the panel itself; it is not usable until the first
    // player has been shown.
    MediaCommandSink sink;
  };
  explicit FakePanel(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void show(const MediaSession& s, bool jump) override { log_->shown.emplace_back(s, jump); }
  void hide() override { ++log_->hidden; }
  std::shared_ptr<Log> log_;
};

// The page side's document counter, as the backend keeps it.
struct CountingSink : PageSink {
  // The number of the document on screen. Raising it makes updates sent under the old number late
  // ones.
  std::uint64_t now = 1;
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_channel(std::uint64_t, const Json&) override {}
  std::uint64_t document() const override { return now; }
};

class MediaControlsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin object ends with SetUp while its handlers are used by the whole test, so what
    // they need must be held by what init registers. The two callbacks count into the fixture
    // through the captured this.
    Plugin plugin = media_controls_plugin(
        [this](MediaCommandSink sink) {
          ++made;
          log->sink = std::move(sink);
          return std::make_unique<FakePanel>(log);
        },
        [this] { ++raised; });
    // Returning nullopt raises no objection, so each dispatch gets through to the plugin's
    // handler.
    router.set_authorizer([](const Caller&, std::string_view, std::string_view, const Json&) { return std::nullopt; });
    router.set_sink(slot);
    plugin.init(router, runtime);
  }
  // From the document on screen unless another is named.
  Result<Json> update(Json session, std::optional<std::uint64_t> from = std::nullopt) {
    // The responder writes to this local by reference, so the handler has to answer before
    // dispatch returns. An answer that came later would leave out empty when it is read below.
    std::optional<Result<Json>> out;
    router.dispatch(Caller{"main", true, from.value_or(page.now)}, "plugin:media-controls|update",
                    Json{{"session", std::move(session)}}, Responder([&](const Result<Json>& r) { out = r; }));
    return *out;
  }

  CountingSink page;
  // The router reaches the page through this shared slot. Both page and slot are declared before
  // the router and so outlive it on teardown.
  std::shared_ptr<PageSink*> slot = std::make_shared<PageSink*>(&page);
  Router router;
  RecordingRuntime runtime;
  std::shared_ptr<FakePanel::Log> log = std::make_shared<FakePanel::Log>();
  int made = 0;
  int raised = 0;
};

TEST_F(MediaControlsService, RaiseCountsAgainstTheSameBoundAndNeverReachesThePage) {
  ASSERT_TRUE(update(full_session()).ok());
  // Any process on the bus calling Raise in a loop.
  for (int i = 0; i < kMaxMediaCommandsPerSecond + 30; ++i) log->sink(MediaCommand{MediaAction::Raise});
  // The loop makes 30 calls more than the bound and must finish within one second for this count
  // to hold. Raise goes to the plugin's own callback, so nothing is emitted for the page.
  EXPECT_EQ(raised, kMaxMediaCommandsPerSecond);
  EXPECT_TRUE(runtime.emitted.empty());
  log->sink(MediaCommand{MediaAction::Play});
  EXPECT_TRUE(runtime.emitted.empty()) << "the second's budget is spent for every command";
}

TEST_F(MediaControlsService, ALateUpdateOfTheDocumentBeforeChangesNothing) {
  ASSERT_TRUE(update(full_session()).ok());
  ASSERT_EQ(log->shown.size(), 1u);
  // The page reloads: the old document's player goes, the new one shows none.
  page.now = 2;
  // The document number is already 2 when the old document's callback runs, so what is sent as
  // document 1 from here on is late.
  runtime.gone[0]();
  ASSERT_EQ(log->hidden, 1);
  ASSERT_TRUE(update(full_session(), 1).ok()) << "answered, but dropped";
  EXPECT_EQ(log->shown.size(), 1u) << "the old page's report shows nothing for the new one";
  // A late null must not hide the panel a second time, just as the late session above must not
  // show it.
  ASSERT_TRUE(update(nullptr, 1).ok());
  EXPECT_EQ(log->hidden, 1);
  // Had the late session been taken as the current player, this Pause would reach the new page.
  log->sink(MediaCommand{MediaAction::Pause});
  EXPECT_TRUE(runtime.emitted.empty());
  // Sent without a number, so it comes from document 2 and is accepted.
  ASSERT_TRUE(update(full_session()).ok());
  EXPECT_EQ(log->shown.size(), 2u) << "the new document's own report shows";
}

TEST_F(MediaControlsService, ThePanelComesWithTheFirstPlayerAndGoesWithIt) {
  // Null is a valid report even with no panel to hide: it is answered with success and does not
  // call the factory.
  EXPECT_TRUE(update(nullptr).ok());
  EXPECT_EQ(made, 0) << "nothing reaches the platform before a player is shown";
  EXPECT_FALSE(update(with(full_session(), "rate", "fast")).ok());
  EXPECT_EQ(made, 0) << "a refused report shows nothing";

  ASSERT_TRUE(update(full_session()).ok());
  ASSERT_EQ(log->shown.size(), 1u);
  EXPECT_EQ(log->shown[0].first.title, "Город");
  EXPECT_FALSE(log->shown[0].second);
  // A jump back within the same item is told to the panel as a jump.
  ASSERT_TRUE(update(with(full_session(), "position", 10)).ok());
  ASSERT_EQ(log->shown.size(), 2u);
  // Hardly any time has passed since the report at 96 s, so position 10 is far outside the
  // one-second tolerance.
  EXPECT_TRUE(log->shown[1].second);
  // The second report went to the panel that was already there; the factory ran once.
  EXPECT_EQ(made, 1);

  ASSERT_TRUE(update(nullptr).ok());
  EXPECT_EQ(log->hidden, 1);
}

TEST_F(MediaControlsService, CommandsReachThePageOnlyWhileAPlayerIsShown) {
  ASSERT_TRUE(update(full_session()).ok());
  ASSERT_TRUE(log->sink);
  log->sink(MediaCommand{MediaAction::Seek, 30});
  log->sink(MediaCommand{MediaAction::Next});
  ASSERT_EQ(runtime.emitted.size(), 2u);
  EXPECT_EQ(runtime.emitted[0].first, kMediaCommandEvent);
  // The track is not part of the command: the service adds it from the session on show, which
  // tells the page what item the command was meant for.
  EXPECT_EQ(runtime.emitted[0].second, (Json{{"action", "seek"}, {"track", "14-1-AniDUB"}, {"position", 30.0}}));
  EXPECT_EQ(runtime.emitted[1].second, (Json{{"action", "next"}, {"track", "14-1-AniDUB"}}));

  // The page left: a command still on its way is dropped.
  ASSERT_TRUE(update(nullptr).ok());
  // The test still holds the sink after the panel was hidden, so the service itself must drop the
  // command.
  log->sink(MediaCommand{MediaAction::Play});
  EXPECT_EQ(runtime.emitted.size(), 2u);
}

TEST_F(MediaControlsService, AFloodOfCommandsIsCutAtTheBound) {
  ASSERT_TRUE(update(full_session()).ok());
  // A loop on the bus: far more calls than a second can hold.
  for (int i = 0; i < kMaxMediaCommandsPerSecond + 30; ++i) log->sink(MediaCommand{MediaAction::PlayPause});
  // The calls up to the bound get through and the 30 after it are dropped, not queued.
  EXPECT_EQ(runtime.emitted.size(), static_cast<std::size_t>(kMaxMediaCommandsPerSecond));
}

TEST_F(MediaControlsService, APageThatReloadsOrCrashesTakesItsPlayerWithIt) {
  // The plugin registers one callback for the whole run, which is why the tests can call gone[0]
  // again for each document that goes.
  ASSERT_EQ(runtime.gone.size(), 1u);
  runtime.gone[0]();
  EXPECT_EQ(log->hidden, 0) << "nothing shown, nothing to remove";
  ASSERT_TRUE(update(full_session()).ok());
  runtime.gone[0]();
  EXPECT_EQ(log->hidden, 1);
  // The document number was not raised here, so it is the callback alone that makes the service
  // forget the player.
  log->sink(MediaCommand{MediaAction::Pause});
  EXPECT_TRUE(runtime.emitted.empty()) << "the new document did not show this player";
  // The next document's player shows afresh.
  ASSERT_TRUE(update(full_session()).ok());
  EXPECT_EQ(log->shown.size(), 2u);
  EXPECT_FALSE(log->shown[1].second) << "a new showing is no jump";
}

// Raise has no row: it goes to the raise callback and not to the page.
TEST(MediaCommandPayload, NamesEveryAction) {
  struct Row {
    MediaAction action;
    const char* name;
  } rows[] = {{MediaAction::Play, "play"}, {MediaAction::Pause, "pause"}, {MediaAction::PlayPause, "playPause"},
              {MediaAction::Stop, "stop"}, {MediaAction::Next, "next"},   {MediaAction::Previous, "previous"},
              {MediaAction::Seek, "seek"}};
  for (const Row& r : rows) {
    // Each action is given a position of 12.5, but the payload carries it for Seek alone.
    Json p = media_command_payload({r.action, 12.5}, "t");
    EXPECT_EQ(p["action"], r.name);
    EXPECT_EQ(p.contains("position"), r.action == MediaAction::Seek) << r.name;
  }
}

}  // namespace
}  // namespace shell
