/*
 * Exercises the cookie jar against real files in a temporary directory, and the parsing of page
 * cookies against a table of JSON inputs. The fixture gives each test an empty directory and a
 * fixed time T, so expiries are plain offsets from T and nothing waits. Persistence is checked by
 * loading a second jar from the same path, which sees only what reached the file. Kept copies of
 * damaged files are compared with the bytes that were written.
 */
#include "shell/cookie_jar.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {
namespace {

namespace fs = std::filesystem;

// Each test starts and ends without the directory; the jar's file does not exist until a test or a
// save creates it.
class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("velmora-jar-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "cookies.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Joins cookies in jar order, so one string comparison checks names, values and order together.
  static std::string text(const std::vector<Cookie>& cs) {
    std::string out;
    for (const Cookie& c : cs) out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
    return out;
  }

  fs::path dir_;
  std::string file_;
  static constexpr std::int64_t T = 1'700'000'000'000;
};

TEST_F(CookieJarTest, SetReplaceDeleteAndExpire) {
  CookieJar jar(file_);
  jar.load(T);
  ASSERT_TRUE(jar.set({"access", "a1", T + 43'200'000}, T).ok());
  ASSERT_TRUE(jar.set({"refresh", "r1", T + 604'800'000}, T).ok());
  ASSERT_TRUE(jar.set({"session", "s", std::nullopt}, T).ok());
  ASSERT_TRUE(jar.set({"access", "a2", T + 43'200'000}, T).ok());
  EXPECT_EQ(text(jar.live(T)), "access=a2; refresh=r1; session=s") << "a replaced cookie keeps its place";
  // An expiry equal to now counts as expired in set_all, so T itself is enough to delete.
  ASSERT_TRUE(jar.set({"refresh", "", T}, T).ok());  // max-age=0 deletes
  EXPECT_EQ(text(jar.live(T)), "access=a2; session=s");
  // The expiry of access is exactly this instant and live keeps only later ones; the session
  // cookie has no expiry to pass.
  EXPECT_EQ(text(jar.live(T + 43'200'000)), "session=s") << "expired at its expiry instant";
}

TEST_F(CookieJarTest, PersistsOnlyLiveCookiesWithExpiryOwnerOnly) {
  {
    // Each set of a cookie with an expiry writes the file at once, so the end of this scope loses
    // only the session cookie.
    CookieJar jar(file_);
    jar.load(T);
    ASSERT_TRUE(jar.set({"access", "tok", T + 1000}, T).ok());
    ASSERT_TRUE(jar.set({"refreshTime", "1700000000000", T + 5000}, T).ok());
    ASSERT_TRUE(jar.set({"session", "gone-at-exit", std::nullopt}, T).ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The group and other bits must be clear, as the file holds tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "cookies.json") << "no temp left";

  CookieJar restarted(file_);
  // At T + 2000 access (T + 1000) has expired and refreshTime (T + 5000) has not, so load keeps
  // just one.
  restarted.load(T + 2000);
  EXPECT_EQ(text(restarted.live(T + 2000)), "refreshTime=1700000000000");
}

TEST_F(CookieJarTest, DamagedFileGivesAnEmptyJarThatCanBeWrittenAgain) {
  // The contents leave load at different points: some do not parse, the object parses but is no
  // list, and the last two are lists whose entries are all skipped.
  for (const char* content : {"", "{", "{\"a\":1}", "[{\"name\":1}]", "[null, {\"name\":\"x\"}]"}) {
    std::ofstream(file_) << content;
    // The copy from the previous round must go, or the check below could pass on old bytes.
    fs::remove(file_ + ".damaged");
    CookieJar jar(file_);
    Status loaded = jar.load(T);
    EXPECT_TRUE(jar.live(T).empty()) << content;
    // Said, and the bad bytes kept beside the file before a save replaces them.
    ASSERT_FALSE(loaded.ok()) << content;
    EXPECT_NE(loaded.error().message.find("is damaged"), std::string::npos) << loaded.error().message;
    std::ifstream kept(file_ + ".damaged");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
    // An error from load does not block the jar: this save replaces the damaged file with a valid
    // one.
    ASSERT_TRUE(jar.set({"a", "b", T + 10}, T).ok());
    CookieJar again(file_);
    again.load(T);
    EXPECT_EQ(text(again.live(T)), "a=b");
  }
}

TEST_F(CookieJarTest, SoundEntriesOfAPartlyDamagedFileStayAndAMissingFileIsNoDamage) {
  // Runs before the file is created, so load takes its missing-file path and makes no copy.
  CookieJar none(file_);
  EXPECT_TRUE(none.load(T).ok());
  EXPECT_FALSE(fs::exists(file_ + ".damaged"));
  // The second entry has a number as value and no expiry, so it is skipped; the first is sound and
  // must survive.
  const std::string content =
      R"([{"name":"refresh","value":"r","expires":)" + std::to_string(T + 1000) + R"(},{"name":"odd","value":2}])";
  std::ofstream(file_) << content;
  CookieJar jar(file_);
  EXPECT_FALSE(jar.load(T).ok());
  EXPECT_EQ(text(jar.live(T)), "refresh=r");
  std::ifstream kept(file_ + ".damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);
}

TEST_F(CookieJarTest, AFileTooLargeToReadIsMovedAsideWhole) {
  // One byte past the bound, 262145 in all, so the size alone makes the read fail.
  const std::string big(kCookieFileMaxBytes + 1, ' ');
  std::ofstream(file_) << big;
  CookieJar jar(file_);
  Status loaded = jar.load(T);
  ASSERT_FALSE(loaded.ok());
  // The original is gone because load renames it; a file that was read would be copied and left in
  // place.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(fs::file_size(file_ + ".damaged"), big.size());
}

// The page reports the changes of one task together: a renewal's three
// cookies reach the file in one replacement, or none of them does.
TEST_F(CookieJarTest, OneReportIsOneWholeChange) {
  int changed = 0;
  DocumentCookies doc(file_, T, [&] { ++changed; });
  auto cookie = [](const char* name, const char* value, std::int64_t expires) {
    return nlohmann::json{{"name", name}, {"value", value}, {"expires", expires}};
  };
  ASSERT_TRUE(doc.store(nlohmann::json::array({cookie("access", "a1", T + 1000), cookie("refresh", "r1", T + 2000),
                                               cookie("refreshTime", "t1", T + 1500)}),
                        T)
                  .ok());
  // Three cookies, one callback: it runs per report, not per cookie.
  EXPECT_EQ(changed, 1);
  // A separate jar shows what was written rather than what doc holds in memory.
  CookieJar on_disk(file_);
  ASSERT_TRUE(on_disk.load(T).ok());
  EXPECT_EQ(text(on_disk.live(T)), "access=a1; refresh=r1; refreshTime=t1");

  // The exact bytes, so that even a rewrite with other content in a refused case would show.
  const std::string before = [&] {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The first report starts with a valid change, which must not be applied when the second lacks
  // its value. The last holds 257 well-formed changes, one over the limit, so only the count
  // refuses it.
  struct Refused {
    const char* why;
    nlohmann::json report;
  } refused[] = {
      {"one malformed change", nlohmann::json::array({cookie("access", "a2", T + 1000), nlohmann::json{{"name", "refresh"}}})},
      {"not a list", cookie("access", "a2", T + 1000)},
      {"more changes than one task makes", nlohmann::json(std::vector<nlohmann::json>(kMaxCookieChangesPerReport + 1,
                                                                                      cookie("x", "y", T + 1000)))},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(doc.store(r.report, T).ok()) << r.why;
    std::ifstream in(file_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << r.why;
    EXPECT_EQ(doc.seed(T).size(), 3u) << r.why << ": nothing of it in memory either";
  }
  // An expiry of 0 lies before T, so each change removes its cookie; all three were stored, so the
  // file is rewritten as an empty list.
  EXPECT_TRUE(doc.store(nlohmann::json::array(
                            {cookie("access", "", 0), cookie("refresh", "", 0), cookie("refreshTime", "", 0)}),
                        T)
                  .ok())
      << "a sign-out deletes the three at once";
  CookieJar after(file_);
  ASSERT_TRUE(after.load(T).ok());
  EXPECT_TRUE(after.live(T).empty());
}

TEST_F(CookieJarTest, AWriteThatFailsIsAnError) {
  // The folder "gone" is never created: loading finds a missing file, which is no error, and the
  // first write fails. The null callback also covers the check before changed_ is called.
  DocumentCookies doc((dir_ / "gone" / "cookies.json").string(), T, nullptr);
  Status st = doc.store(nlohmann::json::array({{{"name", "access"}, {"value", "a"}, {"expires", T + 1000}}}), T);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos) << st.error().message;
}

// The stored jar ends at its bound: a cookie that would pass it is refused
// and changes nothing, in memory or on disk; a session cookie needs no room;
// a file past the bound (written by someone else) is not read.
TEST_F(CookieJarTest, StoredCookiesStayWithinTheFileBound) {
  CookieJar jar(file_);
  jar.load(T);
  ASSERT_TRUE(jar.set({"access", "tok", T + 1000}, T).ok());
  // Only the length matters here: the library sorts the keys when it dumps, but the character
  // count is the same.
  const std::string small = std::string(R"([{"name":"access","value":"tok","expires":)") + std::to_string(T + 1000) + "}]";
  const std::string framing = R"(,{"name":"big","value":"","expires":)" + std::to_string(T + 1000) + "}";
  // What is left for the value of big once the first entry, the brackets, the comma and the empty
  // second entry are counted.
  const std::size_t room = kCookieFileMaxBytes - small.size() - framing.size();

  EXPECT_FALSE(jar.set({"big", std::string(room + 1, 'x'), T + 1000}, T).ok());
  EXPECT_EQ(text(jar.live(T)), "access=tok") << "a refused cookie is not kept either";
  ASSERT_TRUE(jar.set({"big", std::string(room, 'x'), T + 1000}, T).ok()) << "exactly at the bound";
  EXPECT_EQ(fs::file_size(file_), kCookieFileMaxBytes);
  // Twice the bound is accepted because a session cookie never reaches the size check.
  ASSERT_TRUE(jar.set({"session", std::string(2 * kCookieFileMaxBytes, 's'), std::nullopt}, T).ok());
  // The file is exactly full, and "longer" has three characters more than "tok", so the text would
  // end three bytes past the bound.
  EXPECT_FALSE(jar.set({"access", "longer", T + 1000}, T).ok()) << "a longer value would pass the bound";
  EXPECT_EQ(jar.live(T).front().value, "tok");

  CookieJar at_bound(file_);
  at_bound.load(T);
  // access and big come back; the session cookie was never written.
  EXPECT_EQ(at_bound.live(T).size(), 2u);
  // A trailing space is still valid JSON, so the extra byte alone turns the same content into a
  // refused file.
  std::ofstream(file_, std::ios::app) << ' ';
  CookieJar past(file_);
  past.load(T);
  EXPECT_TRUE(past.live(T).empty());
}

// One input with its expected outcome; expires is not compared when ok is false.
struct PageCookieRow {
  const char* name;
  const char* json;
  bool ok;
  std::optional<std::int64_t> expires;
};

class CookieFromPage : public ::testing::TestWithParam<PageCookieRow> {};

constexpr std::int64_t kNow = 1'700'000'000'000;
// 400 days are 34,560,000,000 ms, so this is 1,734,560,000,000, the number the bound rows below
// spell out in their JSON.
constexpr std::int64_t kLatest = kNow + kMaxCookieLifetimeMs;

TEST_P(CookieFromPage, ValidatesAndClampsTheExpiry) {
  const PageCookieRow& row = GetParam();
  Result<Cookie> c = cookie_from_page(nlohmann::json::parse(row.json), kNow);
  // An assertion, not an expectation, as the lines below read the value and a refused cookie has
  // none.
  ASSERT_EQ(c.ok(), row.ok) << row.json;
  if (!row.ok) return;
  EXPECT_EQ(c->name, "a");
  EXPECT_EQ(c->value, "b");
  EXPECT_EQ(c->expires_ms, row.expires);
}

// The numeric rows cover both clamps and both sides of the upper one: 1734559999999 passes
// unchanged, while 1734560000000 and one more both give kLatest. BeyondInt64 is the largest
// unsigned 64-bit number and needs the unsigned branch. The name of each row becomes part of its
// test name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CookieFromPage,
    ::testing::Values(
        PageCookieRow{"Session", R"({"name":"a","value":"b","expires":null})", true, std::nullopt},
        PageCookieRow{"NoExpiry", R"({"name":"a","value":"b"})", true, std::nullopt},
        PageCookieRow{"Integer", R"({"name":"a","value":"b","expires":1700000060000})", true, kNow + 60'000},
        PageCookieRow{"Fraction", R"({"name":"a","value":"b","expires":1700000060000.7})", true, kNow + 60'000},
        PageCookieRow{"Past", R"({"name":"a","value":"b","expires":-5})", true, 0},
        PageCookieRow{"HugeMaxAge", R"({"name":"a","value":"b","expires":1e300})", true, kLatest},
        PageCookieRow{"HugeNegative", R"({"name":"a","value":"b","expires":-1e300})", true, 0},
        PageCookieRow{"BeyondInt64", R"({"name":"a","value":"b","expires":18446744073709551615})", true, kLatest},
        PageCookieRow{"AtTheBound", R"({"name":"a","value":"b","expires":1734560000000})", true, kLatest},
        PageCookieRow{"BeyondTheBound", R"({"name":"a","value":"b","expires":1734560000001})", true, kLatest},
        PageCookieRow{"BelowTheBound", R"({"name":"a","value":"b","expires":1734559999999})", true, kLatest - 1},
        PageCookieRow{"Text", R"({"name":"a","value":"b","expires":"soon"})", false, std::nullopt},
        PageCookieRow{"Bool", R"({"name":"a","value":"b","expires":true})", false, std::nullopt},
        PageCookieRow{"NameMissing", R"({"value":"b"})", false, std::nullopt},
        PageCookieRow{"ValueNotText", R"({"name":"a","value":1})", false, std::nullopt},
        PageCookieRow{"NotAnObject", R"([1,2])", false, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace shell
