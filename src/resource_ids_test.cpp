// Resource ids through the commands that take them: an id names one object of
// one type, and an id of another type is refused before anything is read
// from it. The objects are real: an update record from a check against a
// loopback server, and the bytes of a verified download.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <optional>

#include "shell/fs.h"
#include "shell/services.h"
#include "updates/install.h"
#include "updates/test_support.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
using shell::Json;

// Ids come from one counter that starts at 1, so number is 1 and text is 2. Asking for 1 as a
// string gives null although the entry exists, because get compares the stored type first. close
// erases by id alone, so its second call finds nothing and returns false.
TEST(Resources, AnIdNamesOneObjectOfOneType) {
  shell::Resources r;
  auto number = r.add(std::make_shared<int>(7));
  auto text = r.add(std::make_shared<std::string>("seven"));
  ASSERT_NE(r.get<int>(number), nullptr);
  EXPECT_EQ(*r.get<int>(number), 7);
  EXPECT_EQ(*r.get<std::string>(text), "seven");
  EXPECT_EQ(r.get<std::string>(number), nullptr);
  EXPECT_EQ(r.get<int>(text), nullptr);
  EXPECT_TRUE(r.close(text));
  EXPECT_EQ(r.get<std::string>(text), nullptr);
  EXPECT_FALSE(r.close(text));
}

// Serves as both sides of the host: commands reach the resource table through Runtime, and the
// router's sink slot points at the same object as PageSink. Deliveries are dropped. document()
// keeps its default of 0, which matches the 0 that call() leaves in its Caller, so calls count as
// sent by the current document.
class PageRuntime : public shell::Runtime, public shell::PageSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void add_user_script(std::string) override {}
  void quit() override {}
  shell::Resources& resources() override { return resources_; }
  void deliver_event(const std::string&, const Json&) override {}
  void deliver_channel(std::uint64_t, const Json&) override {}

  shell::Resources resources_;
};

class ResourceIds : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = updates::testing_support::fresh_dir("velmora-resource-ids");
    ASSERT_FALSE(dir_.empty());
    // -W makes a key without a password, so the signing step further down does not stop at a
    // prompt.
    ASSERT_EQ(std::system(("minisign -G -W -p " + dir_ + "/k.pub -s " + dir_ + "/k.sec >/dev/null 2>&1").c_str()), 0);
    fs::create_directory(dir_ + "/velmora");
    ASSERT_TRUE(shell::write_file_atomic(dir_ + "/velmora/velmora", "old program").ok());
    const std::string marker = updates::kProgramMarker;
    const std::string marker_text(updates::kProgramMarkerText);
    ASSERT_TRUE(shell::write_file_atomic(dir_ + "/velmora/" + marker, marker_text, {.mode = 0644}).ok());
    archive_ = updates::testing_support::make_archive({{"velmora-0.5.0/", 'd', "", 0755},
                                                       {"velmora-0.5.0/velmora", 'f', "new program", 0755},
                                                       {"velmora-0.5.0/" + marker, 'f', marker_text, 0644}});
    ASSERT_TRUE(shell::write_file_atomic(dir_ + "/a.tar.gz", archive_).ok());
    // Signs the file just written from archive_, the same bytes serve() later sends from memory,
    // so the signature in the manifest matches the download.
    ASSERT_EQ(std::system(("minisign -S -s " + dir_ + "/k.sec -m " + dir_ + "/a.tar.gz" +
                           updates::testing_support::comment_option(updates::testing_support::release_comment("0.5.0")) +
                           " >/dev/null 2>&1").c_str()), 0);

    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &ResourceIds::serve, this, nullptr);
    // Port 0 lets the system pick a free port. The address is therefore known only once the server
    // listens, and the manifest and the endpoint, which contain it, have to be built after this.
    ASSERT_TRUE(soup_server_listen_local(server_, 0, SoupServerListenOptions(0), nullptr));
    GSList* uris = soup_server_get_uris(server_);
    base_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    // The caller owns both the list and each GUri in it, so the port is read before they are
    // freed.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    manifest_ = Json{{"version", "0.5.0"},
                     {"url", base_ + "/a.tar.gz"},
                     {"signature", updates::testing_support::b64(*shell::read_file(dir_ + "/a.tar.gz.minisig", 1 << 20))}}
                    .dump();

    updates::UpdaterConfig config;
    config.endpoints = {base_ + "/m.json"};
    config.pubkey = updates::testing_support::b64(*shell::read_file(dir_ + "/k.pub", 1 << 20));
    config.dangerous_insecure_transport_protocol = true;
    // Lower than the manifest's 0.5.0, so the check has an update to offer.
    config.current_version = "0.4.5";
    config.program_dir = dir_ + "/velmora";
    config.install = updates::default_install_ops();
    router_.set_sink(std::make_shared<shell::PageSink*>(&runtime_));
    updates::updater_plugin(config).init(router_, runtime_);
    shell::resources_plugin().init(router_, runtime_);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, and then the server may not exist yet.
    if (server_) {
      soup_server_disconnect(server_);
      g_object_unref(server_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
    auto* self = static_cast<ResourceIds*>(self_ptr);
    const std::string p = path;
    // Recorded before the path is looked up, so requests answered with 404 count too.
    self->served_.push_back(p);
    const std::string* body = p == "/m.json" ? &self->manifest_ : p == "/a.tar.gz" ? &self->archive_ : nullptr;
    if (!body) return soup_server_message_set_status(msg, 404, nullptr);
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, body->data(), body->size());
  }

  // One command through the router as the page sends it; the main loop runs
  // until it is answered.
  shell::Result<Json> call(const std::string& command, const Json& args) {
    std::optional<shell::Result<Json>> answer;
    // The second field marks the caller as the app's own document; the router refuses any other.
    // The reply may come during dispatch or from a later turn of the main loop, which also runs
    // the loopback server on this same thread.
    router_.dispatch({"main", true}, command, args, shell::Responder([&](const shell::Result<Json>& r) { answer = r; }));
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!answer && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has a
    // result. The error returned below keeps callers from reading an empty optional.
    EXPECT_TRUE(answer.has_value()) << command << " was never answered";
    return answer ? *answer : shell::Result<Json>(shell::Error::failed("no answer"));
  }

  std::string dir_, base_, archive_, manifest_;
  std::vector<std::string> served_;
  SoupServer* server_ = nullptr;
  // The router's sink slot holds a plain pointer to this object, so it is declared before router_
  // and destroyed after it.
  PageRuntime runtime_;
  shell::Router router_;
};

TEST_F(ResourceIds, AnIdOfAnotherTypeIsRefusedByEveryCommandThatTakesOne) {
  auto found = call("plugin:updater|check", Json::object());
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_EQ((*found)["available"], true);
  const std::uint32_t update = (*found)["rid"];
  const Json channel = {{"__channel", 1}};
  auto downloaded = call("plugin:updater|download", {{"rid", update}, {"onEvent", channel}});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  // The answer to a download is itself the id of the stored bytes, not an object with a "rid"
  // field.
  const std::uint32_t bytes = *downloaded;
  // Put straight into the table, so the id is live but belongs to neither an update nor a
  // download.
  const std::uint32_t other = runtime_.resources_.add(std::make_shared<std::string>("not an update"));
  // Taken after the genuine check and download, so any request made by the rows below would raise
  // the count.
  const std::size_t requests = served_.size();

  struct Row {
    const char* command;
    Json args;
    std::uint32_t refused;  // the id the answer names
  };
  // Each install row has exactly one wrong id, so the refusal shows which argument was checked:
  // {update, update} fails on bytesRid, while {other, bytes} fails on updateRid although its bytes
  // are genuine.
  const std::vector<Row> rows = {
      {"download", {{"rid", bytes}, {"onEvent", channel}}, bytes},
      {"download", {{"rid", other}, {"onEvent", channel}}, other},
      {"download_and_install", {{"rid", bytes}, {"onEvent", channel}}, bytes},
      {"download_and_install", {{"rid", other}, {"onEvent", channel}}, other},
      {"install", {{"updateRid", bytes}, {"bytesRid", bytes}}, bytes},
      {"install", {{"updateRid", update}, {"bytesRid", update}}, update},
      {"install", {{"updateRid", other}, {"bytesRid", bytes}}, other},
      {"install", {{"updateRid", update}, {"bytesRid", other}}, other},
  };
  for (const Row& row : rows) {
    auto r = call(std::string("plugin:updater|") + row.command, row.args);
    ASSERT_FALSE(r.ok()) << row.command << " " << row.args.dump();
    EXPECT_EQ(r.error().message, "resource id " + std::to_string(row.refused) + " is invalid") << row.args.dump();
  }
  EXPECT_EQ(served_.size(), requests);  // nothing was fetched for a refused id
  // The installed program still has its first contents, so no refused install replaced it.
  EXPECT_EQ(*shell::read_file(dir_ + "/velmora/velmora", 1 << 20), "old program");

  // Closing takes an id of any type.
  for (std::uint32_t rid : {bytes, update, other}) EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok());
  // Looks in the table itself, so the test does not rest on the close command's answer alone.
  EXPECT_EQ(runtime_.resources_.get<std::string>(other), nullptr);
}

}  // namespace
