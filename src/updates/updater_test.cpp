// The updater service against a real HTTP(S) server on loopback (libsoup's
// own), driven through the router as the page drives it.
#include "updater.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "shell/fs.h"
#include "test_support.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using shell::Json;

using testing_support::b64;

// One object stands in for both the runtime the plugin is started with and the page sink the
// router delivers to. Page events, emits and user scripts are dropped, while channel messages are
// kept in arrival order, so a test can read the download events back after the command has
// answered.
class FakeRuntime : public shell::Runtime, public shell::PageSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override { quits++; }
  shell::Resources& resources() override { return resources_; }
  void deliver_event(const std::string&, const Json&) override {}
  // The channel number is ignored, so messages to different channels would land in one list. A
  // test that runs several commands has to clear the list between them, as the signed-comment rows
  // do.
  void deliver_channel(std::uint64_t, const Json& message) override { channel.push_back(message); }

  std::vector<Json> channel;
  int quits = 0;
  shell::Resources resources_;
};

// The tests fill this by position, for example `{302, "", "", false, url}` for a redirect, so a
// new field belongs at the end. When several fields are set, `Server::handle` lets `hang` win over
// `location`, and `location` win over the body.
struct Route {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // The message is paused and nothing resumes it, so the client's own time limit has to end the
  // request.
  bool hang = false;  // never answer
  std::string location = "";  // a redirect to here, with `status`
};

// A loopback server whose answers the tests set per path, recording requests.
class Server {
 public:
  // Without a certificate this is a plain http server, with one it is https. The certificate is
  // set before listening, because libsoup serves TLS on the port only once one is configured.
  // Listening on port 0 lets the system pick a free port, which is read back into `base_`, so
  // several servers can run side by side in one test.
  explicit Server(const std::string& cert = "", const std::string& key = "") {
    server_ = soup_server_new(nullptr, nullptr);
    if (!cert.empty()) {
      GError* err = nullptr;
      GTlsCertificate* c = g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &err);
      EXPECT_NE(c, nullptr) << (err ? err->message : "");
      soup_server_set_tls_certificate(server_, c);
      g_object_unref(c);
    }
    // The null path makes this the handler for whatever path is asked. It receives the raw `this`,
    // so the Server must stay at the address it was built at for as long as it listens; the tests
    // keep it as a local variable.
    soup_server_add_handler(server_, nullptr, &Server::handle, this, nullptr);
    GError* err = nullptr;
    EXPECT_TRUE(soup_server_listen_local(server_, 0, cert.empty() ? SoupServerListenOptions(0) : SOUP_SERVER_LISTEN_HTTPS, &err));
    GSList* uris = soup_server_get_uris(server_);
    base_ = std::string(cert.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Server() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url(const std::string& path) const { return base_ + path; }

  // Read anew at each request, so a test can change or erase a route between the check and the
  // download to make only the second step fail.
  std::map<std::string, Route> routes;
  std::vector<std::map<std::string, std::string>> requests;  // headers of each request, plus "path"

 private:
  // Runs from the main loop that `Updater::call` turns, on the test's own thread, so `routes` and
  // `requests` need no lock. The steps go from recording to unknown path, hang, redirect and
  // finally a normal answer.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
    auto* self = static_cast<Server*>(self_ptr);
    std::map<std::string, std::string> seen{{"path", path}};
    // Header names are kept as the client spelled them, and the map compares them by case. If a
    // header is repeated, the last value wins.
    soup_message_headers_foreach(soup_server_message_get_request_headers(msg),
                                 [](const char* n, const char* v, gpointer m) { (*static_cast<std::map<std::string, std::string>*>(m))[n] = v; },
                                 &seen);
    // Recorded before the route is looked up, so requests that end in 404 or hang count too. That
    // is what makes an empty `requests` proof that the client never asked.
    self->requests.push_back(seen);
    auto it = self->routes.find(path);
    // With a null reason libsoup fills in the standard phrase, here "Not Found", which the
    // download error text is later compared with.
    if (it == self->routes.end()) return soup_server_message_set_status(msg, 404, nullptr);
    if (it->second.hang) return soup_server_message_pause(msg);
    if (!it->second.location.empty()) return soup_server_message_set_redirect(msg, it->second.status, it->second.location.c_str());
    soup_server_message_set_status(msg, it->second.status, nullptr);
    if (!it->second.body.empty())
      soup_server_message_set_response(msg, it->second.content_type.c_str(), SOUP_MEMORY_COPY, it->second.body.data(), it->second.body.size());
  }

  SoupServer* server_;
  std::string base_;
};

// Each test gets its own program folder, configuration, runtime and router, while the keys are
// shared by the suite. A test first adjusts `config_`, then calls `start()`, then sends commands
// with `call()`. The configuration is handed over in `start()`, so a later change needs another
// `start()`.
class Updater : public testing::Test {
 protected:
  // Runs once for each suite, and the suites of derived fixtures run it again. They run one after
  // the other, so `keys_` is replaced by a new folder after the previous suite has removed its
  // own.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    // A writable array and not a pointer to a literal, because `g_mkdtemp` writes the final name
    // over the X characters.
    char tmpl[] = "/tmp/velmora-updater-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    keys_ = tmpl;
    // `-W` makes a key without a password, so `sign()` can run minisign later without a prompt.
    ASSERT_EQ(std::system(("minisign -G -W -p " + keys_ + "/k.pub -s " + keys_ + "/k.sec >/dev/null 2>&1").c_str()), 0);
    // The certificate is self-signed, so the same file can serve as the server's certificate and
    // as the client's trust anchor in `ca_file`. The alternative name holds the IP address because
    // the test URLs name the server by address.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + keys_ + "/tls.key -out " + keys_ + "/tls.crt >/dev/null 2>&1").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(keys_, ec);
  }

  // Builds a folder that passes for an installed program: the executable's text is "old program"
  // and the marker file lies beside it. Without the marker the check refuses the folder before it
  // sends a request.
  void SetUp() override {
    parent_ = testing_support::fresh_dir("velmora-program");
    ASSERT_FALSE(parent_.empty());
    program_ = parent_ + "/velmora";
    fs::create_directory(program_);
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/velmora", "old program").ok());
    ASSERT_TRUE(shell::write_file_atomic(program_ + "/" + kProgramMarker, kProgramMarkerText, {.mode = 0644}).ok());
    config_.current_version = "0.4.5";
    // The .pub file already holds a Base64 key line, and the whole file is encoded once more,
    // which gives the two layers that `check_public_key` expects.
    config_.pubkey = b64(*shell::read_file(keys_ + "/k.pub", 1 << 20));
    // The default test server speaks plain http, which would otherwise be refused. The https tests
    // turn this off again.
    config_.dangerous_insecure_transport_protocol = true;
    config_.program_dir = program_;
    config_.install = default_install_ops();
    // Shorter than the 30 s whole-request default, so the row with a hanging server ends after
    // about 3 s.
    config_.idle_timeout_s = 3;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }

  // The configuration is passed by value, so what the plugin works with is fixed here. Calling
  // this again registers the commands anew with the current `config_`, which one test uses to
  // compare two configurations on the same router.
  void start() {
    router_.set_sink(std::make_shared<shell::PageSink*>(&runtime_));
    updater_plugin(config_).init(router_, runtime_);
  }

  // One command through the router; the main loop runs until it is answered.
  shell::Result<Json> call(const std::string& command, const Json& args = Json::object()) {
    // The responder writes to this local variable by reference. If the command is answered during
    // `dispatch`, the loop below does not run at all.
    std::optional<shell::Result<Json>> answer;
    router_.dispatch({"main", true}, "plugin:updater|" + command, args,
                     shell::Responder([&](const shell::Result<Json>& r) { answer = r; }));
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!answer && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    EXPECT_TRUE(answer.has_value()) << command << " was never answered";
    // A command that was never answered comes back as an error, so the caller's checks on the
    // result fail in the normal way instead of reading an empty optional.
    return answer ? *answer : shell::Result<Json>(shell::Error::failed("no answer"));
  }

  // As the release script signs version 0.5.0 of this platform, or with
  // another trusted comment.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::optional<std::string>& comment = testing_support::release_comment("0.5.0")) {
    // The file lies in `parent_`, beside the program folder and not in it, so signing does not
    // disturb the folder that is to be updated. Each call overwrites the previous archive and its
    // .minisig.
    const std::string file = parent_ + "/archive.tar.gz";
    EXPECT_TRUE(shell::write_file_atomic(file, data).ok());
    EXPECT_EQ(std::system(("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + keys_ + "/k.sec -m " + file +
                           testing_support::comment_option(comment) + " >/dev/null 2>&1").c_str()), 0);
    // The whole .minisig file, comments included, is Base64 encoded, and this text is what goes
    // into the manifest's `signature` field.
    return b64(*shell::read_file(file + ".minisig", 1 << 20));
  }

  Json manifest(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version}, {"url", url}, {"signature", signature}};
  }

  static inline std::string keys_;
  std::string parent_, program_;
  UpdaterConfig config_;
  FakeRuntime runtime_;
  shell::Router router_;
};

TEST(UpdaterConfig, OnlyHttpsEndpointsUnlessInsecureIsAllowed) {
  UpdaterConfig c;
  c.endpoints = {"https://u.example/vevur/{{target}}/{{arch}}/manifest.json"};
  EXPECT_TRUE(validate_config(c).ok());
  // The https endpoint is still in the list, so this shows that a single http entry is enough to
  // refuse the whole configuration.
  c.endpoints.push_back("http://u.example/manifest.json");
  ASSERT_FALSE(validate_config(c).ok());
  EXPECT_EQ(validate_config(c).error().message, kInsecureEndpoint);
  // Schemes are case-insensitive: this is https.
  c.endpoints = {"HTTPS://u.example/m.json"};
  EXPECT_TRUE(validate_config(c).ok());
  // The flag does not merely add http: with it set, even another scheme such as ftp passes
  // validation.
  c.endpoints = {"ftp://u.example/m.json"};
  c.dangerous_insecure_transport_protocol = true;
  EXPECT_TRUE(validate_config(c).ok());
}

TEST(ContentLength, OptionalPlusAndDigitsOnly) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  // The largest 64-bit value is accepted, and the list below holds the number one above it, which
  // must come back as absent and not wrap round to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.5", " 12", "12 ", "0x10", "18446744073709551616"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_content_length(nullptr), std::nullopt);
}

TEST(DownloadStatus, NetworkErrorText) {
  EXPECT_EQ(download_status_error(404, "Not Found"), "`Download request failed with status: 404 Not Found`");
}

// One check against a list of endpoints. A path without a route answers 404, so `not_found` needs
// no routes. `available` is compared only when `error` is empty.
struct CheckRow {
  const char* name;
  std::vector<std::string> paths;          // endpoints in order ("closed" for a closed port)
  std::map<std::string, Route> routes;
  std::string error;                       // empty: answers
  bool available = false;
};

class Check : public Updater, public testing::WithParamInterface<CheckRow> {};

TEST_P(Check, EndpointLoopAndErrors) {
  Server server;
  server.routes = GetParam().routes;
  for (const std::string& p : GetParam().paths)
    config_.endpoints.push_back(p == "closed" ? "http://127.0.0.1:1/m.json" : server.url(p));
  start();
  auto r = call("check");
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(r.ok());
    // Only the start of the message is compared, because some rows expect a parser or size error
    // whose remaining text carries details.
    EXPECT_EQ(r.error().message.substr(0, GetParam().error.size()), GetParam().error);
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["available"], GetParam().available);
  }
}

// `check` neither fetches the archive nor verifies the signature, so a placeholder address and
// signature are enough for an update to be offered.
const std::string kNewer = R"({"version":"v0.5.0","url":"https://u.example/a.tar.gz","signature":"c2ln"})";

// A refused connection, a 500 or 404 status and a manifest with a missing field move on to the
// next endpoint; 204, text that is not JSON and a number out of range end the loop at once. A
// missing field is remembered: if /a lacks `url` and /b answers 404, the result is the error from
// /a, but a valid /b still wins. Once a `platforms` object is present, the top-level `url` does
// not stand in for a missing platform. By semantic versioning 0.4.5-rc.1 comes before 0.4.5, so it
// is no update.
INSTANTIATE_TEST_SUITE_P(
    Updater, Check,
    testing::Values(
        CheckRow{"not_found", {"/m.json"}, {}, kNoValidRelease},
        CheckRow{"connection_refused", {"closed"}, {}, kNoValidRelease},
        CheckRow{"server_error_then_update", {"/a", "/b"}, {{"/a", {500, ""}}, {"/b", {200, kNewer}}}, "", true},
        CheckRow{"decode_error_then_404", {"/a", "/b"}, {{"/a", {200, R"({"version":"0.5.0"})"}}},
                 "the `url` field was not set on the updater response"},
        CheckRow{"decode_error_then_success", {"/a", "/b"}, {{"/a", {200, R"({"url":"x"})"}}, {"/b", {200, kNewer}}}, "", true},
        CheckRow{"no_content_ends_the_loop", {"/a", "/b"}, {{"/a", {204, ""}}, {"/b", {200, kNewer}}}, "", false},
        CheckRow{"not_json_ends_the_loop", {"/a", "/b"}, {{"/a", {200, "<html>"}}, {"/b", {200, kNewer}}}, "[json.exception.parse_error"},
        CheckRow{"number_out_of_range_ends_the_loop", {"/a", "/b"},
                 {{"/a", {200, R"({"version":"0.5.0","url":1E400})"}}, {"/b", {200, kNewer}}}, "[json.exception.out_of_range"},
        CheckRow{"same_version", {"/a"}, {{"/a", {200, R"({"version":"0.4.5","notes":"new notes","url":"https://u.example/a","signature":"s"})"}}}, "", false},
        CheckRow{"older_version", {"/a"}, {{"/a", {200, R"({"version":"0.4.5-rc.1","url":"https://u.example/a","signature":"s"})"}}}, "", false},
        CheckRow{"platform_missing", {"/a"}, {{"/a", {200, R"({"version":"0.5.0","url":"https://u.example/a","signature":"s","platforms":{"darwin-x86_64":{"url":"https://u.example/m","signature":"s"}}})"}}},
                 "the platform `linux-x86_64` was not found on the response `platforms` object"},
        CheckRow{"manifest_too_large", {"/a"}, {{"/a", {200, std::string(2 << 20, ' ')}}}, "the release JSON is larger than"},
        CheckRow{"hanging_server_hits_the_time_limit", {"/a"}, {{"/a", {200, "", "", true}}}, kNoValidRelease},
        CheckRow{"no_endpoints", {}, {}, kNoEndpoints}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Updater, CheckAnswersTheMetadataAndKeepsARecord) {
  Server server;
  // The manifest's values are chosen for their edges: "vv0.5.0" must come out as "0.5.0", empty
  // notes must stay an empty string, the date must keep its +03:00 offset, and the unknown field
  // `extra` must survive in `rawJson`.
  server.routes["/vevur/linux/x86_64/manifest.json"] = {200, R"({"version":"vv0.5.0","notes":"","pub_date":"2026-12-01T10:00:00+03:00","extra":1,
      "platforms":{"linux-x86_64":{"url":"https://u.example/l.tar.gz","signature":"c2ln"}}})"};
  // One placeholder is written plainly and the other percent-encoded, and both must be filled in.
  // Without a `target` argument they become linux and x86_64, which is the path routed above.
  config_.endpoints = {server.url("/vevur/{{target}}/%7B%7Barch%7D%7D/manifest.json")};
  start();
  auto r = call("check", {{"headers", Json::array({Json::array({"X-Channel", "beta"})})}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["currentVersion"], "0.4.5");
  EXPECT_EQ((*r)["version"], "0.5.0");
  EXPECT_EQ((*r)["date"], "2026-12-01T10:00:00+03:00");
  EXPECT_EQ((*r)["body"], "");
  EXPECT_EQ((*r)["rawJson"]["extra"], 1);
  ASSERT_TRUE((*r)["rid"].is_number_unsigned());
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0]["Accept"], "application/json");
  EXPECT_EQ(server.requests[0]["User-Agent"], kUserAgent);
  EXPECT_EQ(server.requests[0]["X-Channel"], "beta");
}

// A given target is used as it stands both in the path and as the key under `platforms`. By
// default the two differ: the path gets linux while the key is linux-x86_64.
TEST_F(Updater, TargetArgumentNamesThePathAndTheKey) {
  Server server;
  server.routes["/vevur/darwin-aarch64/manifest.json"] = {200, R"({"version":"0.5.0",
      "platforms":{"darwin-aarch64":{"url":"https://u.example/m.tar.gz","signature":"c2ln"}}})"};
  config_.endpoints = {server.url("/vevur/{{target}}/manifest.json")};
  start();
  auto r = call("check", {{"target", "darwin-aarch64"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["available"], true);
}

TEST_F(Updater, WithoutAPublicKeyNoUpdateIsOffered) {
  Server server;
  server.routes["/m.json"] = {200, kNewer};
  config_.endpoints = {server.url("/m.json")};
  // A missing key does not stop the other commands from being registered. It shows as an error of
  // the check, before a request is sent, and not as an answer of "no update".
  config_.pubkey.clear();
  start();
  auto r = call("check");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoPublicKey);
  EXPECT_TRUE(server.requests.empty());
}

// A system package's copy: the server has a newer signed release, yet no
// request is made, every check says so, and the reason is logged once.
TEST_F(Updater, ACopyThePackageManagerUpdatesNeverAsks) {
  Server server;
  server.routes["/m.json"] = {200, manifest("0.5.0", server.url("/a.tar.gz"), sign("archive")).dump()};
  config_.endpoints = {server.url("/m.json")};
  config_.updated_by = "the system's package manager";
  start();
  testing::internal::CaptureStderr();
  auto first = call("check");
  auto second = call("check");
  const std::string log = testing::internal::GetCapturedStderr();
  for (const auto& r : {first, second}) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["available"], false);
    EXPECT_TRUE((*r)["rid"].is_null());
  }
  EXPECT_TRUE(server.requests.empty());
  const std::string why = "updater: this copy is updated by the system's package manager, not by itself: no update check\n";
  // The captured text must equal this single line although two checks ran, which proves both the
  // wording and that the reason is not repeated.
  EXPECT_EQ(log, why);
  // The same server and configuration without it: the release is found.
  config_.updated_by.clear();
  start();
  auto found = call("check");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ((*found)["available"], true);
  // The server has counted since the start of the test, so a total of 1 also confirms that the two
  // earlier checks sent nothing.
  EXPECT_EQ(server.requests.size(), 1u);
}

// With no idle limit at all, only the whole-request limits can end these.
TEST_F(Updater, SilentServerMeetsTheDefaultLimits) {
  Server server;
  server.routes["/m.json"] = {200, "", "", true};
  config_.endpoints = {server.url("/m.json")};
  config_.idle_timeout_s = 0;
  config_.default_check_timeout_ms = 300;
  start();
  auto r = call("check");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoValidRelease);
}

TEST_F(Updater, TimeoutArgumentLimitsTheManifestRequest) {
  Server server;
  server.routes["/m.json"] = {200, "", "", true};
  config_.endpoints = {server.url("/m.json")};
  config_.idle_timeout_s = 0;
  start();
  // With the idle limit off, what can end the paused request is a whole-request limit: the
  // caller's `timeout`, or the configured default, which is left at 30 s here.
  auto r = call("check", {{"timeout", 300}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoValidRelease);
}

TEST_F(Updater, BadProxyEndsTheCheck) {
  // Nothing should answer on this port. Had the proxy been ignored, the check would have ended in
  // `kNoValidRelease`, so the proxy's own message shows that the argument was rejected.
  config_.endpoints = {"http://127.0.0.1:1/m.json"};
  start();
  auto r = call("check", {{"proxy", "::not a url"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("invalid proxy URL"), std::string::npos);
}

TEST_F(Updater, HttpsWithTheTrustedLocalCertificate) {
  Server server(keys_ + "/tls.crt", keys_ + "/tls.key");
  server.routes["/m.json"] = {200, kNewer};
  config_.endpoints = {server.url("/m.json")};
  config_.dangerous_insecure_transport_protocol = false;
  config_.ca_file = keys_ + "/tls.crt";
  start();
  auto r = call("check");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["available"], true);
}

// The same server as in the test above, but without `ca_file` the self-signed certificate has no
// known issuer. The failure counts like a refused connection, so the caller gets the general
// message and not a TLS one.
TEST_F(Updater, HttpsWithAnUntrustedCertificateIsATransportFailure) {
  Server server(keys_ + "/tls.crt", keys_ + "/tls.key");
  server.routes["/m.json"] = {200, kNewer};
  config_.endpoints = {server.url("/m.json")};
  config_.dangerous_insecure_transport_protocol = false;
  start();
  auto r = call("check");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoValidRelease);
}

// A check that found `archive` at /a.tar.gz signed with `signature`.
class Download : public Updater {
 protected:
  // Sets up both routes, starts the plugin and checks once. The id of the found update is
  // returned, or 0 when there is none. Since `start()` is called here, limits in `config_` must be
  // set before this call, while the server's routes may still be changed after it.
  std::uint32_t found(Server& server, const std::string& archive, const std::string& signature,
                      const std::string& version = "0.5.0") {
    server.routes["/a.tar.gz"] = {200, archive, "application/octet-stream"};
    server.routes["/m.json"] = {200, manifest(version, server.url("/a.tar.gz"), signature).dump()};
    config_.endpoints = {server.url("/m.json")};
    start();
    auto r = call("check");
    EXPECT_TRUE(r.ok() && (*r)["available"] == true);
    return r.ok() && (*r)["rid"].is_number() ? (*r)["rid"].get<std::uint32_t>() : 0;
  }
  Json args(std::uint32_t rid) { return {{"rid", rid}, {"onEvent", {{"__channel", 1}}}}; }
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const Json& e : runtime_.channel) names.push_back(e["event"]);
    return names;
  }
  void expect_old_program() { EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), "old program"); }
};

// One top folder named after the release holds the executable and the marker file. The new
// executable is 200000 times the letter n, which the tests compare with to tell an installed
// update from "old program".
const std::string kArchive = testing_support::make_archive({{"velmora-0.5.0/", 'd', "", 0755},
                                                            {"velmora-0.5.0/velmora", 'f', std::string(200000, 'n'), 0755},
                                                            {"velmora-0.5.0/.velmora-program", 'f', std::string(kProgramMarkerText)}});

TEST_F(Download, VerifiedArchiveIsInstalledAfterItsEvents) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  auto r = call("download_and_install", args(rid));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), std::string(200000, 'n'));
  auto names = events();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(runtime_.channel.front()["data"]["contentLength"], kArchive.size());
  EXPECT_EQ(names.back(), "Finished");
  EXPECT_EQ(runtime_.channel.back().size(), 1u);  // only "event"
  std::uint64_t total = 0;
  // Goes from the second event to the last but one, so Started and Finished are left out. The
  // chunk lengths must add up to the archive's size, neither losing nor repeating bytes; how many
  // chunks there are is left open.
  for (std::size_t i = 1; i + 1 < names.size(); ++i) {
    EXPECT_EQ(names[i], "Progress");
    total += runtime_.channel[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, kArchive.size());
  EXPECT_EQ(server.requests.back()["Accept"], "application/octet-stream");
}

TEST_F(Download, LegacySignatureIsAccepted) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive, true));
  EXPECT_TRUE(call("download_and_install", args(rid)).ok());
}

TEST_F(Download, BadSignatureLeavesTheProgramAfterFinished) {
  Server server;
  std::string other = kArchive;
  // The key is the right one, but the signed data is one byte longer than the archive served. The
  // signature is therefore well formed and fails only when it is verified.
  auto sig = sign(other + "x");
  auto rid = found(server, kArchive, sig);
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "InvalidSignature");
  // Finished means that the download has ended, not that the archive was accepted: verification
  // comes afterwards, and its failure reaches the page only as the command's error.
  EXPECT_EQ(events().back(), "Finished");
  expect_old_program();
}

// What the signature vouches for, as the user's copy reads it: the release
// the manifest names, for this platform, newer than the running 0.4.5. The
// manifest is the update server's word alone; every row is signed by the
// right key.
struct UserStepComment {
  const char* name;
  std::optional<std::string> comment;
  const char* manifest_version;
  const char* error;  // nullptr: installs
};

class UserStepComments : public Download, public testing::WithParamInterface<UserStepComment> {};

TEST_P(UserStepComments, InstallOnlyTheOfferedReleaseOfThisPlatform) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive, false, GetParam().comment), GetParam().manifest_version);
  ASSERT_NE(rid, 0u);
  // Both commands use the same record, so a refused or completed `download` must leave it usable
  // for the next one. A plain `download` verifies too, and refuses a wrong comment with the same
  // text.
  for (const char* command : {"download", "download_and_install"}) {
    runtime_.channel.clear();
    auto r = call(command, args(rid));
    if (!GetParam().error) {
      EXPECT_TRUE(r.ok()) << command << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << command;
    EXPECT_NE(r.error().message.find(GetParam().error), std::string::npos) << command << ": " << r.error().message;
    EXPECT_EQ(events().back(), "Finished");
    expect_old_program();
  }
  if (!GetParam().error) {
    EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), std::string(200000, 'n'));
  }
}

const std::string kOtherArch = testing_support::this_platform() == "linux-aarch64" ? "linux-x86_64" : "linux-aarch64";
const char* const kUnsaid = "does not say which release it vouches for";

// The signed comment must be exactly three words: program, version and platform. A leading v in
// the manifest makes no difference, but apart from that the versions must be the same: 0.5.0+other
// is refused for 0.5.0 although the two differ only in build metadata. `other_arch` and
// `other_target` each get one half of the platform wrong. Extra or missing words count as no
// statement at all.
INSTANTIATE_TEST_SUITE_P(
    Signed, UserStepComments,
    testing::Values(
        UserStepComment{"the_offered_release", testing_support::release_comment("0.5.0"), "0.5.0", nullptr},
        UserStepComment{"the_offered_release_with_a_v", testing_support::release_comment("0.5.0"), "v0.5.0", nullptr},
        // An old release the key once signed, served under a newer number.
        UserStepComment{"older_release_as_a_newer_one", testing_support::release_comment("0.0.1"), "9.0.0",
                        "is version 0.0.1, not the 9.0.0 the update server offers"},
        UserStepComment{"the_running_release_as_a_newer_one", testing_support::release_comment("0.4.5"), "0.5.0",
                        "is version 0.4.5, not the 0.5.0"},
        UserStepComment{"a_newer_release_than_offered", testing_support::release_comment("0.6.0"), "0.5.0",
                        "is version 0.6.0, not the 0.5.0"},
        UserStepComment{"other_build_of_the_offered", testing_support::release_comment("0.5.0+other"), "0.5.0",
                        "not the 0.5.0"},
        UserStepComment{"other_arch", "velmora 0.5.0 " + kOtherArch, "0.5.0", "not for this program's"},
        UserStepComment{"other_target", "velmora 0.5.0 darwin-" + std::string(arch_word()), "0.5.0", "is for darwin-"},
        UserStepComment{"no_comment_of_ours", std::nullopt, "0.5.0", kUnsaid},
        UserStepComment{"extra_words", testing_support::release_comment("0.5.0") + " extra", "0.5.0", kUnsaid},
        UserStepComment{"other_program", "other 0.5.0 " + testing_support::this_platform(), "0.5.0", kUnsaid},
        UserStepComment{"no_version", "velmora " + testing_support::this_platform(), "0.5.0", kUnsaid}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Download, ErrorStatusFailsBeforeAnyEvent) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  // Erased after the check, so the update is known but its archive now answers 404. The status is
  // looked at before the first event, so the page sees no Started for a download that never began.
  server.routes.erase("/a.tar.gz");
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(runtime_.channel.empty());
  expect_old_program();
}

TEST_F(Download, EmptyBodySendsOnlyFinished) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  server.routes["/a.tar.gz"] = {200, "", "application/octet-stream"};
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  // Started is not sent on the response headers alone: with an empty body it is left out, and
  // Finished still comes. The command then fails, since no bytes make no valid archive.
  EXPECT_EQ(events(), std::vector<std::string>{"Finished"});
  expect_old_program();
}

TEST_F(Download, ArchiveOverTheBoundIsRefused) {
  config_.max_archive_bytes = 1000;
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("larger than 1000 bytes"), std::string::npos);
  expect_old_program();
}

TEST_F(Download, SilentArchiveServerMeetsTheDefaultLimit) {
  config_.idle_timeout_s = 0;
  config_.default_download_timeout_ms = 300;
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  server.routes["/a.tar.gz"] = {200, "", "", true};
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  // The archive has a single address and no list of endpoints to go through, so the caller sees
  // the timeout itself, not the general message that a check gives.
  EXPECT_EQ(r.error().message, "the request timed out");
  EXPECT_TRUE(runtime_.channel.empty());
  expect_old_program();
}

TEST_F(Download, SeparateDownloadAndInstall) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  auto bytes = call("download", args(rid));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  expect_old_program();
  // `download` answers with an id for the bytes it holds, and `install` takes that id together
  // with the update's. The program folder stays as it was between the two steps.
  auto r = call("install", {{"updateRid", rid}, {"bytesRid", *bytes}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), std::string(200000, 'n'));
}

TEST_F(Download, UnknownRecordIsRefused) {
  config_.endpoints = {"http://127.0.0.1:1/m.json"};
  start();
  auto r = call("download_and_install", args(99));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "resource id 99 is invalid");
}

// The executable copied alone into a folder of other programs: the check
// says why there is no update, before it asks the network anything.
TEST_F(Updater, CheckRefusesAFolderThatIsNotThePrograms) {
  Server server;
  server.routes["/m.json"] = {200, kNewer};
  config_.endpoints = {server.url("/m.json")};
  // Removed before `start()`, so the check already finds a folder without its marker. The other
  // tool put there must come through untouched.
  fs::remove(program_ + "/" + kProgramMarker);
  ASSERT_TRUE(shell::write_file_atomic(program_ + "/other-tool", "another program").ok());
  start();
  auto r = call("check");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("is not a Velmora program folder"), std::string::npos) << r.error().message;
  EXPECT_TRUE(server.requests.empty());
  EXPECT_EQ(*shell::read_file(program_ + "/other-tool", 1 << 20), "another program");
}

TEST_F(Download, InstallRefusesAFolderThatLostItsMarkerAfterTheCheck) {
  Server server;
  auto rid = found(server, kArchive, sign(kArchive));
  // The check passed with the marker in place, so this shows that the installation looks again and
  // does not rely on the earlier answer.
  fs::remove(program_ + "/" + kProgramMarker);
  auto r = call("download_and_install", args(rid));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("is not a Velmora program folder"), std::string::npos) << r.error().message;
  expect_old_program();
}

// A key that is set but can verify nothing is refused like a missing one.
class MalformedKey : public Updater, public testing::WithParamInterface<std::pair<const char*, std::string>> {};

TEST_P(MalformedKey, IsRefusedAtCheckTime) {
  Server server;
  server.routes["/m.json"] = {200, kNewer};
  config_.endpoints = {server.url("/m.json")};
  config_.pubkey = GetParam().second;
  start();
  auto r = call("check");
  ASSERT_FALSE(r.ok());
  // `rfind` from position 0 tests for a prefix; what follows it is the reason, which differs from
  // row to row.
  EXPECT_EQ(r.error().message.rfind(kBadPublicKey, 0), 0u) << r.error().message;
  EXPECT_TRUE(server.requests.empty());
}

// Each row breaks a later stage. The first is not Base64, the second decodes but has no key line,
// and the third has a key record of 41 bytes where minisign uses 42: 2 for the algorithm, 8 for
// the key id and 32 for the key. The last has the right length, 2 + 40, but its algorithm is not
// minisign's "Ed".
INSTANTIATE_TEST_SUITE_P(
    Updater, MalformedKey,
    testing::Values(std::pair{"not_base64", std::string("not a key!")},
                    std::pair{"one_line", b64("untrusted comment: minisign public key\n")},
                    std::pair{"short_key_record", b64("untrusted comment: k\n" + b64(std::string(41, 'E')) + "\n")},
                    std::pair{"other_algorithm", b64("untrusted comment: k\n" + b64("Xd" + std::string(40, 'k')) + "\n")}),
    [](const auto& row) { return std::string(row.param.first); });

// A redirect may move the request to another https address, never down to
// http: the http server must not even see the request.
struct RedirectRow {
  const char* name;
  bool archive;     // the redirect answers the archive request, else the manifest
  bool to_https;    // the redirect target is another https address
};

class Redirects : public Download, public testing::WithParamInterface<RedirectRow> {};

// The first server sends either the manifest or the archive request on to a second one, and the
// other request is answered directly. The one certificate fits both https servers because it names
// an address, not a port.
TEST_P(Redirects, FromHttpsOnlyToHttps) {
  Server tls(keys_ + "/tls.crt", keys_ + "/tls.key");
  Server other_tls(keys_ + "/tls.crt", keys_ + "/tls.key");
  Server plain;
  Server& target = GetParam().to_https ? other_tls : plain;
  config_.dangerous_insecure_transport_protocol = false;
  config_.ca_file = keys_ + "/tls.crt";
  const Json manifest_body = manifest("0.5.0", tls.url("/a.tar.gz"), sign(kArchive));
  // The target serves both files properly, so if a redirect to http were followed the update would
  // succeed. A failure can then only come from the redirect being refused.
  target.routes["/m.json"] = {200, manifest_body.dump()};
  target.routes["/a.tar.gz"] = {200, kArchive, "application/octet-stream"};
  tls.routes["/a.tar.gz"] = GetParam().archive ? Route{302, "", "", false, target.url("/a.tar.gz")}
                                               : Route{200, kArchive, "application/octet-stream"};
  tls.routes["/m.json"] = GetParam().archive ? Route{200, manifest_body.dump()} : Route{301, "", "", false, target.url("/m.json")};
  config_.endpoints = {tls.url("/m.json")};
  start();
  auto check = call("check");
  if (!GetParam().archive && !GetParam().to_https) {
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error().message, "refused a redirect from https to " + target.url("/m.json"));
    EXPECT_TRUE(plain.requests.empty());
    return;
  }
  ASSERT_TRUE(check.ok()) << check.error().message;
  auto r = call("download_and_install", args((*check)["rid"].get<std::uint32_t>()));
  if (GetParam().to_https) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*shell::read_file(program_ + "/velmora", 1 << 20), std::string(200000, 'n'));
    // One request in either https row. With the manifest redirected, its archive still comes from
    // the first server; with the archive redirected, the check never touched the second.
    EXPECT_EQ(other_tls.requests.size(), 1u);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "refused a redirect from https to " + target.url("/a.tar.gz"));
    EXPECT_TRUE(runtime_.channel.empty());
    EXPECT_TRUE(plain.requests.empty());
    expect_old_program();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Download, Redirects,
    testing::Values(RedirectRow{"manifest_to_http", false, false}, RedirectRow{"manifest_to_https", false, true},
                    RedirectRow{"archive_to_http", true, false}, RedirectRow{"archive_to_https", true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The manifest goes on to the page whole; its nesting has the bridge's bound.
struct DepthRow {
  const char* name;
  // The object around the arrays counts as a level, so 255 arrays make 256 levels, which is
  // allowed, and 256 arrays make 257, which is refused.
  int arrays;  // nested under the manifest object, itself one level
  bool refused;
};

class ManifestDepth : public Updater, public testing::WithParamInterface<DepthRow> {};

TEST_P(ManifestDepth, IsBounded) {
  Server server;
  const int n = GetParam().arrays;
  std::string body = R"({"version":"0.5.0","url":"https://u.example/a","signature":"s","deep":)" + std::string(n, '[') +
                     std::string(n, ']') + "}";
  // Keeps the size limit out of the result. Half a million arrays take 1,000,000 brackets and some
  // 70 bytes more, still below the 1,048,576 allowed, so a refusal must come from the depth.
  ASSERT_LT(body.size(), config_.max_manifest_bytes);
  server.routes["/m.json"] = {200, body};
  config_.endpoints = {server.url("/m.json")};
  start();
  auto r = call("check");
  if (GetParam().refused) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "the release JSON is nested more than 256 levels deep");
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["available"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(Updater, ManifestDepth,
                         testing::Values(DepthRow{"at_the_bound", 255, false}, DepthRow{"one_past_the_bound", 256, true},
                                         DepthRow{"half_a_million", 500000, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace updates
