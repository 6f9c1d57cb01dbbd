#include "backend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../events.h"
#include "../services.h"
#include "../fs.h"
#include "js_sources.h"
#include "gobject_ptr.h"
#include "window_service.h"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kHandler = "velmora";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string random_secret() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

class Shell final : public Runtime, public PageSink {
 public:
  Shell(const Builder& builder, Context context)
      : builder_(builder),
        ctx_(std::move(context)),
        secret_(random_secret()),
        jar_(ctx_.data_dir + "/cookies.json"),
        sink_slot_(std::make_shared<PageSink*>(this)) {
    handle_.label = ctx_.window.label;
    jar_.load(now_ms());
    router_.set_sink(sink_slot_);
    if (ctx_.authorizer) router_.set_authorizer(ctx_.authorizer);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() override { *sink_slot_ = nullptr; }

  int run() {
    create_web_context();
    // The shell's own services, the application's in their order, then its commands.
    register_window_services(router_, handle_);
    for (const Plugin& p : {event_plugin(), app_plugin(identity()), path_plugin(identity()), resources_plugin()})
      p.init(router_, *this);
    add_user_script(kDragRegionJs);
    for (const Plugin& p : builder_.plugins())
      if (p.init) p.init(router_, *this);
    builder_.install_commands(router_);
    create_window();
    gtk_main();
    return 0;
  }

  // Runtime
  void emit(const std::string& event, const Json& payload) override { deliver_event(event, payload); }
  void add_user_script(std::string source) override {
    extra_scripts_.push_back(std::move(source));
    if (ucm_) install_user_scripts();
  }
  void quit() override { gtk_main_quit(); }
  Resources& resources() override { return resources_; }

  // PageSink
  void deliver_event(const std::string& event, const Json& payload) override {
    evaluate("window.__VELMORA__&&window.__VELMORA__.__emit(" + to_script_json(event) + "," +
             to_script_json(payload) + ")");
  }
  void deliver_channel(std::uint64_t channel, const Json& message) override {
    evaluate("window.__VELMORA__&&window.__VELMORA__.__channel(" + std::to_string(channel) + "," +
             to_script_json(message) + ")");
  }

 private:
  AppIdentity identity() const {
    return {ctx_.app_name, ctx_.app_version, ctx_.identifier};
  }

  bool shows_app_origin() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && origin_of(uri) == ctx_.app_origin;
  }

  void evaluate(const std::string& script) {
    // Events can carry tokens (sign-in links): a foreign document in the
    // window must never receive them, whatever it defines on window.
    if (!shows_app_origin()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::string bootstrap_source() const {
    Json cookies = Json::array();
    for (const Cookie& c : jar_.live(now_ms()))
      cookies.push_back({{"name", c.name},
                         {"value", c.value},
                         {"expires", c.expires_ms ? Json(*c.expires_ms) : Json(nullptr)}});
    Json init = {{"secret", secret_},
                 {"origin", ctx_.app_origin},
                 {"handler", kHandler},
                 {"config", ctx_.page_config},
                 {"cookies", cookies}};
    std::string src = kBootstrapJs;
    const std::string mark = "__VELMORA_INIT__";
    src.replace(src.rfind(mark), mark.size(), to_script_json(init));
    return src;
  }

  void install_user_scripts() {
    webkit_user_content_manager_remove_all_scripts(ucm_.get());
    std::vector<std::string> sources{bootstrap_source()};
    sources.insert(sources.end(), extra_scripts_.begin(), extra_scripts_.end());
    std::string allow = ctx_.app_origin + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    for (const std::string& s : sources) {
      WebKitUserScript* script = webkit_user_script_new(
          s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          allow_list, nullptr);
      webkit_user_content_manager_add_script(ucm_.get(), script);
      webkit_user_script_unref(script);
    }
  }

  void create_web_context() {
    std::string data = ctx_.data_dir + "/webkit";
    std::string cache = ctx_.data_dir + "/webkit-cache";
    GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_ = GPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    // Secure and CORS-enabled: fetches from the app document to http(s) work,
    // and WebKit serves top-level loads of the scheme at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(web_context_.get(), kScheme, &Shell::on_scheme_request, this,
                                           nullptr);

    if (ctx_.automation) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
    }

    ucm_ = GPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
    g_signal_connect(ucm_.get(), "script-message-with-reply-received::velmora", G_CALLBACK(&Shell::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_.get(), kHandler, nullptr);
    install_user_scripts();
  }

  void create_window() {
    const WindowSpec& spec = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(window_), spec.decorated);
    gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
    set_icon();
    g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE,
        "enable-write-console-messages-to-stdout", g_getenv("VELMORA_CONSOLE") != nullptr, nullptr);
    // The player starts its video as soon as it has a source; WebKitGTK's
    // default lets only silent media start without a click.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", ucm_.get(), "settings", settings,
                                         "website-policies", policies,
                                         "is-controlled-by-automation", ctx_.automation, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    handle_.window = window_;
    handle_.view = view_;
    watch_presses(handle_);
    webkit_web_view_load_uri(view_, ctx_.start_url.c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void set_icon() {
    if (ctx_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, ctx_.icon_png.data(), ctx_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
    }
    g_object_unref(loader);
  }

  // Asset serving. Anything under the scheme is public bundle content: a
  // foreign page may fetch it, but it holds no secret (the bridge secret is
  // only ever in the injected script).
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = self->ctx_.assets ? self->ctx_.assets->lookup(path ? path : "/") : nullptr;
    Result<std::string> body = asset ? decode(*asset) : Result<std::string>(Error::failed("no UI bundle"));
    if (!body) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* heap = new std::string(std::move(body).value());
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string mime(mime_for_path(asset->path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // Without explicit headers a fetch() of the scheme sees no Content-Type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    GPtr<JSCContext> js = GPtr<JSCContext>::ref(jsc_value_get_context(value));
    webkit_script_message_reply_ref(reply);
    Responder responder([js = std::make_shared<GPtr<JSCContext>>(std::move(js)), reply](const Result<Json>& r) {
      std::string text = encode_answer(r);
      JSCValue* answer = jsc_value_new_string(js->get(), text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
    });

    Result<Request> request = Error::failed("bridge messages must be strings");
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      request = parse_request(text);
      g_free(text);
    }
    if (!request) {
      responder.reject(request.error());
      return TRUE;
    }
    // Frames of other origins can post to this handler too: only the holder
    // of the launch secret, in a web view that shows the app's own origin,
    // counts as the app's document.
    Caller caller{self->ctx_.window.label, same_secret(request->secret, self->secret_) && self->shows_app_origin()};
    if (request->cmd == "__cookie" && caller.local_content) {
      responder.answer(self->store_cookie(request->args));
      return TRUE;
    }
    self->router_.dispatch(caller, request->cmd, request->args, std::move(responder));
    return TRUE;
  }

  Result<Json> store_cookie(const Json& a) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || !a.contains("value") ||
        !a["value"].is_string())
      return Error::failed("malformed cookie");
    Cookie c{a["name"].get<std::string>(), a["value"].get<std::string>(), std::nullopt};
    if (a.contains("expires") && a["expires"].is_number()) c.expires_ms = a["expires"].get<std::int64_t>();
    Status st = jar_.set(c, now_ms());
    // The next document (reload, restart of the page) starts from the new jar.
    install_user_scripts();
    if (!st) {
      std::fprintf(stderr, "velmora: could not store cookies: %s\n", st.error().message.c_str());
      return st.error();
    }
    return Json(nullptr);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->ctx_.app_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self->ctx_.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_create_web_view), self);
  }

  // The driver asks for a browsing context: there is only ever the main one.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) {
    return static_cast<Shell*>(self_ptr)->view_;
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    self->view_ = nullptr;
    self->window_ = nullptr;
    self->handle_.window = nullptr;
    self->handle_.view = nullptr;
    gtk_main_quit();
  }

  const Builder& builder_;
  Context ctx_;
  std::string secret_;
  CookieJar jar_;
  std::shared_ptr<PageSink*> sink_slot_;
  Router router_;
  std::vector<std::string> extra_scripts_;
  Resources resources_;
  WindowHandle handle_;
  GPtr<WebKitWebContext> web_context_;
  GPtr<WebKitUserContentManager> ucm_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

int run(int& argc, char**& argv, const Builder& builder, Context context) {
  gtk_init(&argc, &argv);
  if (sodium_init() < 0) {
    std::fprintf(stderr, "velmora: libsodium could not be initialised\n");
    return 1;
  }
  if (Status st = make_dirs(context.data_dir, 0700); !st) {
    std::fprintf(stderr, "velmora: cannot create %s: %s\n", context.data_dir.c_str(), st.error().message.c_str());
    return 1;
  }
  // A terminating signal ends the event loop like a quit, so everything
  // that cleans up after the loop (the single-instance socket) still runs.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  Shell shell(builder, std::move(context));
  return shell.run();
}

}  // namespace shell::gtk
