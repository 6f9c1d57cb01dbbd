#include "app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <glib.h>
#include <pthread.h>

#include "cache_files.h"
#include "capabilities.h"
#include "commands.h"
#include "config.h"
#include "presence/discord_ipc.h"
#include "presence/presence.h"
#include "shell/app.h"
#include "shell/deep_link_service.h"
#include "shell/player_process.h"
#include "shell/services.h"
#include "shell/single_instance.h"
#include "shell/websocket.h"
#include "second_start_log.h"
#include "updates/built_in_key.h"
#include "updates/relaunch.h"
#include "updates/updater.h"

namespace velmora {

extern "C" const std::uint8_t velmora_icon_png[];
extern "C" const std::uint8_t velmora_icon_png_end[];
extern const shell::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
// The app's own scheme: the embedded UI bundle is served under it.
constexpr const char* kScheme = "velmora";

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

std::string app_data_dir() {
  // Honours XDG_DATA_HOME, so tests run in a temporary data directory.
  const char* base = g_get_user_data_dir();
  return base && *base ? std::string(base) + "/" + std::string(AppConfig::kIdentifier) : std::string();
}

// One try at start, no retry: without Discord every update reports so.
std::unique_ptr<PresenceClient> connect_discord(const std::string& app_id) {
  auto client = discord::IpcClient::connect(app_id, [](const char* k) -> const char* { return std::getenv(k); });
  if (!client) {
    std::fprintf(stderr, "velmora: Discord presence is off: %s\n", client.error().message.c_str());
    return nullptr;
  }
  return std::move(client).value();
}

shell::Json page_config(const Settings& s, bool automation) {
  return {
      {"name", AppConfig::kProductName},
      {"version", AppConfig::kVersion},
      {"osType", "linux"},
      {"automation", automation},
      {"apiUrl", s.api_url},
      {"eventsUrl", s.events_url},
      {"videoHost", s.video_host_url},
      {"siteUrl", s.site_url},
      {"site2Url", s.site2_url},
      {"mediaUrl", s.media_url},
      {"imageProxy", s.image_proxy_url},
      {"anilibriaTitle", s.anilibria_title},
  };
}

updates::UpdaterConfig updater_config(const Settings& s) {
  updates::UpdaterConfig config;
  config.endpoints = {s.update_url};
  config.pubkey = s.update_pubkey;
  config.current_version = std::string(AppConfig::kVersion);
  // Extra trust anchors for a local update server (the end-to-end tests').
  if (const char* ca = std::getenv("VELMORA_UPDATE_CA_FILE"); ca && *ca) config.ca_file = ca;
  config.install = updates::default_install_ops();
  if (AppConfig::kPackaged) config.updated_by = "the system's package manager";
  return config;
}

// An unknown word is reported and probes as "auto" would: a typo must not
// stop the start.
shell::Acceleration acceleration_setting(const Settings& s) {
  if (auto a = shell::parse_acceleration(s.hardware_acceleration)) return *a;
  std::fprintf(stderr, "velmora: VELMORA_HARDWARE_ACCELERATION is auto, always or never; using auto\n");
  return shell::Acceleration::Auto;
}

// VELMORA_PLAYER=web keeps the page on its own engine; unset or "native"
// offers the native one. Returns why the native player is off, or "".
std::string player_disabled() {
  const char* v = std::getenv("VELMORA_PLAYER");
  std::string value = v ? v : "";
  if (value == "web") return "disabled by VELMORA_PLAYER=web";
  if (!value.empty() && value != "native")
    std::fprintf(stderr, "velmora: VELMORA_PLAYER is native or web; using native\n");
  return "";
}

struct ContextJob {
  const Settings* settings;
  bool automation;
  std::optional<shell::Context> result;
  std::string error;
};

// Assembles what the shell is built from: configuration, permissions, bundle.
void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    static const shell::AssetTable assets({kUiAssets, kUiAssetCount});
    shell::Context c;
    c.app_name = std::string(AppConfig::kProductName);
    c.app_version = std::string(AppConfig::kVersion);
    c.identifier = std::string(AppConfig::kIdentifier);
    c.data_dir = app_data_dir();
    if (c.data_dir.empty()) throw std::runtime_error("the application data directory is unknown");
    if (AppConfig::kDevBuild) {
      c.start_url = job->settings->dev_url;
      c.assets = nullptr;
    } else {
      if (!assets.find("/index.html")) throw std::runtime_error("the UI bundle has no /index.html");
      c.start_url = std::string(kScheme) + "://localhost/";
      c.assets = &assets;
      c.names.scheme = kScheme;
    }
    c.app_origin = shell::origin_of(c.start_url);
    c.page_config = page_config(*job->settings, job->automation);
    c.window = {.label = "main",
                .title = std::string(AppConfig::kProductName),
                .width = AppConfig::kWidth,
                .height = AppConfig::kHeight,
                .min_width = AppConfig::kWidth,
                .min_height = AppConfig::kHeight,
                .decorated = false,
                .resizable = true,
                .background = "#191919",
                .state_file = c.data_dir + "/window.json"};
    c.names.global = "__VELMORA__";
    c.names.message_handler = "velmora";
    c.names.drag_attribute = "data-velmora-drag-region";
    c.log_prefix = "velmora";
    c.console_to_stdout = std::getenv("VELMORA_CONSOLE") != nullptr;
    c.authorizer = make_authorizer(*job->settings);
    c.icon_png = {velmora_icon_png, velmora_icon_png_end};
    c.automation = job->automation;
    c.acceleration = acceleration_setting(*job->settings);
    c.media_player = "velmora";
    c.player_disabled = player_disabled();
    c.player_name = std::string(AppConfig::kProductName);
    c.start_texts = {.already_running = "Velmora уже запущена",
                     .already_running_detail = "Окно Velmora уже открыто. Эта копия закрывается и ничего не меняет.",
                     .no_data_folder = "Velmora не может сохранить свои данные",
                     .close = "Закрыть"};
    job->result = std::move(c);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

shell::Context build_context_on_thread(const Settings& settings, bool automation) {
  ContextJob job{&settings, automation, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  pthread_setname_np(thread, "velmora-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to create the generated application context: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  // The player process, started by this program inside its sandbox: it
  // reads nothing of the user's and touches no display.
  if (argc >= 2 && std::strcmp(argv[1], shell::kPlayerProcessFlag) == 0) return shell::player_process_main(argc, argv);
  // The administrator step of an update runs this program as root: it does
  // that one thing and touches nothing else (no display, socket or data).
  // It trusts only the key built in and the folder it runs from.
  if (argc >= 2 && std::strcmp(argv[1], updates::kInstallModeFlag) == 0) {
    // A packaged copy's files are the package manager's: it replaces nothing.
    if (AppConfig::kPackaged) {
      std::fprintf(stderr, "velmora: this copy is updated by the system's package manager; %s refused\n", updates::kInstallModeFlag);
      return 1;
    }
    return updates::run_install_mode(std::vector<std::string>(argv + 2, argv + argc),
                                     updates::running_program_trust(updates::built_in_update_key()),
                                     updates::default_install_ops());
  }

  // A later start hands its arguments to the running copy before it touches
  // anything else: no display, GTK, WebKit, cookie jar, data directory or
  // Discord, so it is quick and works without a display. Links it hands over
  // reach the page like any opened link once the page runs; until then they
  // are kept as the current links.
  const std::vector<std::string> args(argv, argv + argc);
  auto deep_links = std::make_shared<shell::DeepLinks>(std::string(AppConfig::kDeepLinkScheme));
  // Tests give each launch its own socket; the fixed path is the default.
  const char* socket_override = std::getenv("VELMORA_INSTANCE_SOCKET");
  auto instance = std::make_shared<shell::SingleInstance>(
      socket_override && *socket_override ? socket_override : shell::instance_socket_path(AppConfig::kIdentifier),
      [deep_links](const std::vector<std::string>& other, const std::string&) {
        std::printf("%s\n", second_instance_line(other).c_str());
        std::fflush(stdout);
        if (auto links = deep_links->links_in(other); !links.empty()) deep_links->deliver(links);
      });
  if (instance->start(args) == shell::SingleInstance::Outcome::HandedOver) return 0;
  // This version has started: the one an update set aside may go.
  if (auto dir = updates::program_folder()) updates::settle_earlier_update(*dir);

  const Settings settings = load_settings([](const char* k) -> const char* { return std::getenv(k); });
  const bool automation = has_flag(argc, argv, "--automation");

  // 1-2. The builder and the services, in their fixed order. Each arrives
  // with its own piece of work: operating-system information, WebSocket
  // client, process control, self-updater, opener, deep links, single instance.
  shell::Builder builder;
  builder.plugin(shell::os_plugin());
  builder.plugin(shell::websocket_plugin());
  auto relauncher = std::make_shared<updates::Relauncher>();
  builder.plugin(updates::process_plugin(relauncher));
  builder.plugin(updates::updater_plugin(updater_config(settings)));
  builder.plugin(shell::opener_plugin());
  builder.plugin(deep_links->plugin(args));
  builder.plugin(shell::SingleInstance::plugin(instance));
  // Granted families this platform does not provide answer with a clear refusal.
  for (std::string_view family : {"image", "menu", "tray"}) {
    std::vector<std::string> commands;
    for (const Grant& g : granted_commands())
      if (g.service == family) commands.emplace_back(g.command);
    builder.plugin(shell::unsupported_plugin(std::string(family), std::move(commands)));
  }

  // 3-4. Presence: one try at start; Discord being absent never stops the start.
  auto presence = std::make_shared<DiscordRPC>(connect_discord(settings.discord_app_id), settings.discord_large_text);
  builder.manage(presence);

  // 5. The application's own commands.
  auto cache = std::make_shared<CacheFiles>(app_data_dir());
  builder.manage(cache);
  builder.invoke_handler([](shell::Router& router, const shell::StateRegistry& state) {
    install_native_commands(router, *state.try_get<CacheFiles>(), *state.try_get<DiscordRPC>());
  });

  // 6. The application context, on its own thread with a large stack.
  shell::Context context = build_context_on_thread(settings, automation);

  // 7. Build and run.
  int status = shell::run(argc, argv, builder, std::move(context));
  if (relauncher->requested()) {
    // Let go of the single-instance socket first, or the new copy would hand
    // its arguments to this one and exit.
    instance.reset();
    builder = shell::Builder();
    relauncher->start_again(updates::restart_arguments(args, AppConfig::kDeepLinkScheme));
    return 0;
  }
  if (status != 0) stop("error while running the application: exit status " + std::to_string(status));
  return status;
}

}  // namespace velmora
