// Messages the page posts to the bridge: the envelope, the permission check
// and every command's argument decoding, through the router the app builds.
// Commands that reach outside the process (opening addresses, connecting,
// the network updater, restarting) are left out; their scope checks are the
// glob_scope target's.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities.h"
#include "check.h"
#include "commands.h"
#include "config.h"
#include "presence/discord_ipc.h"
#include "shell/deep_link_service.h"
#include "shell/events.h"
#include "shell/services.h"
#include "shell/websocket.h"
#include "temp_dir.h"

namespace {

using shell::Json;

// The page's side of the host: what it would be sent is encoded as the real
// backend encodes it, and must parse back.
class PageRuntime final : public shell::Runtime {
 public:
  void emit(const std::string& event, const Json& payload) override {
    FUZZ_CHECK(!Json::parse(shell::to_script_json(event), nullptr, false).is_discarded(), "the event name encodes");
    FUZZ_CHECK(!Json::parse(shell::to_script_json(payload), nullptr, false).is_discarded(), "the payload encodes");
  }
  void add_user_script(std::string) override {}
  void quit() override {}
  shell::Resources& resources() override { return resources_; }
  void reset() { resources_ = shell::Resources(); }

 private:
  shell::Resources resources_;
};

// Discord at the boundary: the activity must frame and parse back.
class FakeDiscord final : public velmora::PresenceClient {
 public:
  shell::Status set_activity(const Json& activity) override {
    std::string body = velmora::discord::compact(velmora::discord::set_activity_payload(activity, 1, "n"));
    std::string frame = velmora::discord::frame(velmora::discord::kFrame, body);
    FUZZ_CHECK(frame.size() == body.size() + 8, "a frame is its header and body");
    FUZZ_CHECK(!Json::parse(body, nullptr, false).is_discarded(), "the activity encodes");
    return shell::ok_status();
  }
};

struct Host {
  PageRuntime runtime;
  shell::Router router;
  velmora::CacheFiles cache{fuzz_temp_dir()};
  velmora::DiscordRPC presence{std::make_unique<FakeDiscord>(), "Velmora"};
  shell::DeepLinks links{"velm"};
  std::vector<std::string> names;

  Host() {
    auto settings = velmora::load_settings([](const char*) -> const char* { return nullptr; });
    router.set_authorizer(velmora::make_authorizer(settings));
    shell::AppIdentity id{"velmora", "0.4.5", "net.velmora.papp"};
    std::vector<shell::Plugin> plugins = {shell::app_plugin(id),    shell::os_plugin(),
                                          shell::path_plugin(id),   shell::resources_plugin(),
                                          shell::event_plugin(),    shell::websocket_plugin(),
                                          links.plugin({"velmora", "velm://auth?code=1"})};
    for (std::string_view family : {"image", "menu", "tray"}) {
      std::vector<std::string> commands;
      for (const auto& g : velmora::granted_commands())
        if (g.service == family) commands.emplace_back(g.command);
      plugins.push_back(shell::unsupported_plugin(std::string(family), commands));
    }
    for (auto& p : plugins) p.init(router, runtime);
    velmora::install_native_commands(router, cache, presence);
    for (const auto& g : velmora::granted_commands())
      names.push_back("plugin:" + std::string(g.service) + "|" + std::string(g.command));
    for (const char* c : {"read_json", "write_json", "update_rich_presence", "plugin:nothing|here"}) names.push_back(c);
  }
};

bool leaves_process(std::string_view cmd) {
  return cmd.starts_with("plugin:opener|") || cmd.starts_with("plugin:updater|") ||
         cmd == "plugin:websocket|connect" || cmd.starts_with("plugin:process|");
}

// The answer as the page receives it.
void check_answer(const shell::Result<Json>& r) {
  Json back = Json::parse(shell::encode_answer(r), nullptr, false);
  FUZZ_CHECK(back.is_object() && back.size() == 1 && (back.contains("ok") || back.contains("err")),
             "the answer is {ok} or {err}");
  if (!r.ok()) FUZZ_CHECK(back["err"].is_string() && !back["err"].get<std::string>().empty(), "a rejection says why");
}

}  // namespace

// First byte even: the rest is the message as posted. Odd: the next byte
// picks a command and the rest is its arguments' JSON text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  if (size < 2) return 0;
  std::string text;
  if (data[0] % 2 == 0) {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    Json args = Json::parse(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), nullptr, false);
    if (args.is_discarded()) return 0;
    const std::string& cmd = host.names[data[1] % host.names.size()];
    text = "s\n" + shell::to_script_json(Json{{"cmd", cmd}, {"args", args}});
  }

  auto request = shell::parse_request(text);
  if (!request) return check_answer(request.error()), 0;
  FUZZ_CHECK(request->args.is_object(), "arguments are an object");
  FUZZ_CHECK(text.size() <= shell::kMaxMessageBytes, "no message past the size bound is parsed");
  FUZZ_CHECK(request->secret == std::string_view(text).substr(0, text.find('\n')), "the secret is the first line");
  FUZZ_CHECK(text.find('\0') == std::string::npos, "no message with a raw NUL is parsed");
  if (leaves_process(request->cmd)) return 0;

  host.runtime.reset();
  auto held = host.runtime.resources().add(std::make_shared<int>(7));
  int answers = 0;
  for (bool local : {false, true}) {
    answers = 0;
    shell::Result<Json> last = Json(nullptr);
    host.router.dispatch({"main", local}, request->cmd, request->args, shell::Responder([&](const shell::Result<Json>& r) {
                           ++answers;
                           last = r;
                         }));
    FUZZ_CHECK(answers == 1, "every call is answered once, at once");
    check_answer(last);
    if (!local) FUZZ_CHECK(!last.ok() && last.error().kind == shell::ErrorKind::NotAllowed, "others are refused");
  }
  // Closing a resource closes that one and no other.
  if (request->cmd == "plugin:resources|close") {
    const Json* rid = request->args.contains("rid") ? &request->args["rid"] : nullptr;
    bool named = rid && rid->is_number_integer() && *rid == held;
    FUZZ_CHECK((host.runtime.resources().get<int>(held) == nullptr) == named, "only the named resource closes");
  } else {
    FUZZ_CHECK(host.runtime.resources().get<int>(held) != nullptr && host.runtime.resources().get<std::string>(held) == nullptr,
               "a resource keeps its id and its type");
  }
  if (request->cmd == "write_json") std::filesystem::remove_all(fuzz_temp_dir() + "/cache");
  return 0;
}
