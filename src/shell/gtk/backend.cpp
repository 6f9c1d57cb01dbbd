#include "backend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "../events.h"
#include "../fs.h"
#include "../media_controls.h"
#include "../player_service.h"
#include "../services.h"
#include "asset_scheme.h"
#include "automation.h"
#include "gl_probe.h"
#include "gobject_ptr.h"
#include "js_sources.h"
#include "main_window.h"
#include "mpris.h"
#include "navigation_guard.h"
#include "video_view.h"
#include "page_bridge.h"
#include "window_service.h"

namespace shell::gtk {
namespace {

// A driver that takes longer than this to name its renderer keeps WebKit's
// default mode; llvmpipe answers in 50-120 ms on a loaded two-core machine.
constexpr std::chrono::milliseconds kRendererProbeBound{2000};
// Sent to the page when the window is asked to close; the page closes it
// again once it is done (see MainWindow::ask_before_close).
constexpr const char* kCloseRequestedEvent = "window://close-requested";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Replaces each `mark` with `value` (the shell's scripts take the app's
// names this way).
std::string fill(std::string source, const std::string& mark, const std::string& value) {
  for (auto at = source.find(mark); at != std::string::npos; at = source.find(mark, at + value.size()))
    source.replace(at, mark.size(), value);
  return source;
}

// Puts the pieces together in their order: web context (asset scheme,
// automation), bridge and scripts, services, then the window.
class Shell final : public Runtime {
 public:
  Shell(const Builder& builder, Context context, std::unique_ptr<RendererProbe> probe)
      : builder_(builder),
        probe_(std::move(probe)),
        ctx_(std::move(context)),
        cookies_(ctx_.data_dir + "/cookies.json", now_ms(), [this] { install_user_scripts(); }),
        bridge_(ctx_, router_, cookies_),
        sink_slot_(std::make_shared<PageSink*>(&bridge_)),
        automation_(ctx_.app_name, ctx_.app_version, [this] { return handle_.view; }),
        guard_(ctx_.app_origin, ctx_.start_url, ctx_.log_prefix,
               [this](const std::string& url) { open_outside(url); }),
        window_(ctx_.window, ctx_.log_prefix, handle_) {
    handle_.label = ctx_.window.label;
    bridge_.set_document_gone([this] {
      for (const auto& fn : document_gone_) fn();
    });
    router_.set_sink(sink_slot_);
    if (ctx_.authorizer) router_.set_authorizer(ctx_.authorizer);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override { *sink_slot_ = nullptr; }

  int run() {
    if (const Status& loaded = cookies_.load_problem(); !loaded) log_line(ctx_.log_prefix, loaded.error().message);
    // Before WebKit opens a display of its own in this process.
    acceleration_ = decide_acceleration();
    // WebKit starts its processes from here to the first load.
    std::optional<WebProcessesWithoutSessionBus> no_bus(std::in_place);
    create_web_context();
    // The shell's own services, the application's in their order, then its commands.
    register_window_services(router_, handle_);
    for (const Plugin& p : {event_plugin(), app_plugin(identity()), path_plugin(identity()), resources_plugin(),
                            media_controls_plugin([this](MediaCommandSink sink) { return media_panel(std::move(sink)); },
                                                  [this] {
                                                    if (handle_.window) gtk_window_present(GTK_WINDOW(handle_.window));
                                                  }),
                            player_plugin(player_options(), [this]() -> std::unique_ptr<PlayerView> {
                              if (!window_.video_area()) return nullptr;
                              GdkRGBA opaque{0.098, 0.098, 0.098, 1};
                              if (!ctx_.window.background.empty()) gdk_rgba_parse(&opaque, ctx_.window.background.c_str());
                              return make_video_view(handle_, window_.video_area(), opaque, ctx_.player_name);
                            })})
      p.init(router_, *this);
    add_user_script(kDragRegionJs);
    for (const Plugin& p : builder_.plugins())
      if (p.init) p.init(router_, *this);
    builder_.install_commands(router_);
    WebKitWebView* view = window_.create({web_context_.get(), ucm_.get(), ctx_.automation, ctx_.console_to_stdout,
                                          ctx_.icon_png, acceleration_, ctx_.player_disabled.empty()},
                                         &Shell::on_destroy, this);
    bridge_.watch(view);
    guard_.watch(view);
    window_.ask_before_close([this] {
      if (!handle_.view) return false;
      emit(kCloseRequestedEvent, Json::object());
      return true;
    });
    webkit_web_view_load_uri(view, ctx_.start_url.c_str());
    no_bus.reset();
    window_.show();
    gtk_main();
    window_.flush();
    return 0;
  }

  // Runtime
  void emit(const std::string& event, const Json& payload) override { bridge_.deliver_event(event, payload); }
  void add_user_script(std::string source) override {
    Json names = {{"global", ctx_.names.global}, {"dragAttribute", ctx_.names.drag_attribute}};
    extra_scripts_.push_back(fill(std::move(source), "__SHELL_NAMES__", to_script_json(names)));
    if (ucm_) install_user_scripts();
  }
  void quit() override { gtk_main_quit(); }
  Resources& resources() override { return resources_; }
  void on_document_gone(std::function<void()> fn) override { document_gone_.push_back(std::move(fn)); }

 private:
  AccelerationPolicy decide_acceleration() {
    GlRenderer renderer = GlRenderer::Unknown;
    std::string name;
    if (probe_) {
      if (auto answer = probe_->wait(kRendererProbeBound)) {
        name = *answer;
        renderer = classify_gl_renderer(name);
      }
      probe_.reset();
    }
    AccelerationPolicy policy = choose_acceleration(ctx_.acceleration, renderer);
    if (ctx_.acceleration != Acceleration::Auto)
      log_line(ctx_.log_prefix, "accelerated compositing: " + std::string(acceleration_name(ctx_.acceleration)) +
                                    " (setting)");
    else if (policy == AccelerationPolicy::Never)
      log_line(ctx_.log_prefix, "accelerated compositing: never (software GL renderer: " + name + ")");
    return policy;
  }

  PlayerOptions player_options() const {
    PlayerOptions o;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) o.program.assign(exe, static_cast<std::size_t>(n));
    o.client_name = ctx_.player_name.empty() ? ctx_.app_name : ctx_.player_name;
    o.disabled_reason = ctx_.player_disabled;
    if (o.disabled_reason.empty() && o.program.empty()) o.disabled_reason = "the program's own file is not known";
    o.log_prefix = ctx_.log_prefix;
    return o;
  }

  AppIdentity identity() const { return {ctx_.app_name, ctx_.app_version, ctx_.identifier}; }

  std::unique_ptr<MediaPanel> media_panel(MediaCommandSink sink) {
    if (ctx_.media_player.empty()) return nullptr;
    // Raise goes the way of every other command, through its bound.
    return make_mpris_panel({ctx_.media_player, ctx_.app_name, ctx_.identifier, ctx_.log_prefix}, sink,
                            [sink] { sink(MediaCommand{MediaAction::Raise}); });
  }

  void install_user_scripts() {
    if (!ucm_) return;
    webkit_user_content_manager_remove_all_scripts(ucm_.get());
    std::string allow = ctx_.app_origin + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    auto add = [&](const std::string& source, const char* world) {
      const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
      const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
      WebKitUserScript* script =
          world ? webkit_user_script_new_for_world(source.c_str(), frames, when, world, allow_list, nullptr)
                : webkit_user_script_new(source.c_str(), frames, when, allow_list, nullptr);
      webkit_user_content_manager_add_script(ucm_.get(), script);
      webkit_user_script_unref(script);
    };
    add(bridge_.door_script(), bridge_.world().c_str());
    add(bridge_.bootstrap_script(now_ms()), nullptr);
    for (const std::string& s : extra_scripts_) add(s, nullptr);
  }

  void create_web_context() {
    std::string data = ctx_.data_dir + "/webkit";
    // The disk cache (video segments among it) belongs in the cache folder,
    // where backups do not carry it; earlier versions kept it in the data
    // folder.
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + ctx_.identifier + "/webkit";
    remove_tree(ctx_.data_dir + "/webkit-cache");
    GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_ = GPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
    // The browser model keeps a disk cache (the viewer model has none): what
    // the page showed once, pictures above all, still shows without a network.
    webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_WEB_BROWSER);
    if (!ctx_.names.scheme.empty()) serve_assets(web_context_.get(), ctx_.names.scheme, ctx_.assets);
    if (ctx_.automation) automation_.enable(web_context_.get());
    ucm_ = GPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    bridge_.attach(ucm_.get());
    install_user_scripts();
  }

  // A link the page did not hand over itself goes the way the page would
  // have sent it: through the opener, with the app's rules for addresses.
  void open_outside(const std::string& url) {
    std::string prefix = ctx_.log_prefix;
    std::string origin = origin_of(url);
    router_.dispatch(Caller{ctx_.window.label, true}, "plugin:opener|open_url", Json{{"url", url}},
                     Responder([prefix, origin](const Result<Json>& r) {
                       if (!r) log_line(prefix, "did not open " + (origin.empty() ? "an address" : origin) +
                                                    " outside: " + r.error().message);
                     }));
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    self->bridge_.forget_view();
    self->guard_.forget_view();
    self->handle_.window = nullptr;
    self->handle_.view = nullptr;
    gtk_main_quit();
  }

  const Builder& builder_;
  std::unique_ptr<RendererProbe> probe_;
  AccelerationPolicy acceleration_ = AccelerationPolicy::Default;
  Context ctx_;
  Router router_;
  DocumentCookies cookies_;
  PageBridge bridge_;
  std::shared_ptr<PageSink*> sink_slot_;
  std::vector<std::string> extra_scripts_;
  std::vector<std::function<void()>> document_gone_;
  Resources resources_;
  WindowHandle handle_;
  Automation automation_;
  NavigationGuard guard_;
  MainWindow window_;
  GPtr<WebKitWebContext> web_context_;
  GPtr<WebKitUserContentManager> ucm_;
};

// A window that says why the program stops, for a start from the desktop
// where nobody reads standard error.
void tell_user(const Context::StartTexts& texts, const std::string& title, const std::string& detail,
               GtkMessageType type) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", title.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  // The button in the words of the rest of the window, not in GTK's locale.
  gtk_dialog_add_button(GTK_DIALOG(dialog), texts.close.empty() ? "_Close" : texts.close.c_str(), GTK_RESPONSE_CLOSE);
  // Enter closes it as Escape does.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

int run(int& argc, char**& argv, const Builder& builder, Context context) {
  // The renderer is probed while the rest of start-up runs; it needs no display.
  WebProcessesWithoutSessionBus::name_the_bus();
  std::unique_ptr<RendererProbe> probe;
  if (context.acceleration == Acceleration::Auto) probe = std::make_unique<RendererProbe>(&gl_renderer);
  gtk_init(&argc, &argv);
  const std::string prefix = context.log_prefix;
  if (sodium_init() < 0) {
    log_line(prefix, "libsodium could not be initialised");
    return 1;
  }
  const Context::StartTexts& texts = context.start_texts;
  if (Status st = make_dirs(context.data_dir, 0700); !st) {
    log_line(prefix, "cannot create " + context.data_dir + ": " + st.error().message);
    tell_user(texts, texts.no_data_folder, context.data_dir + ": " + st.error().message, GTK_MESSAGE_ERROR);
    return 1;
  }
  // Held for the whole run: a second copy that got past the single-instance
  // socket (taken by another user, say) would write the same cookie jar and
  // files from its own stale memory. It tells the user and writes nothing.
  FolderLock lock = FolderLock::take(context.data_dir, "lock");
  if (lock.outcome() == FolderLock::Outcome::Busy) {
    log_line(prefix, "another copy uses " + context.data_dir + "; this one stops");
    tell_user(texts, texts.already_running, texts.already_running_detail, GTK_MESSAGE_INFO);
    return 1;
  }
  if (lock.outcome() == FolderLock::Outcome::Failed) {
    log_line(prefix, "cannot lock " + context.data_dir + ": " + lock.error());
    tell_user(texts, texts.no_data_folder, lock.error(), GTK_MESSAGE_ERROR);
    return 1;
  }
  // Ours alone now: what a write killed half-way left behind can go.
  for (const std::string& dir : {context.data_dir, context.data_dir + "/cache"})
    if (std::size_t n = remove_temporaries(dir); n > 0)
      log_line(prefix, "removed " + std::to_string(n) + " unfinished write(s) in " + dir);
  // A terminating signal ends the event loop like a quit, so everything
  // that cleans up after the loop (the single-instance socket) still runs.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  Shell shell(builder, std::move(context), std::move(probe));
  return shell.run();
}

}  // namespace shell::gtk
