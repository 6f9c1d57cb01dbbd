/*
 * Decides which service commands the UI may call and with which arguments. A fixed table of
 * service and command pairs is the first gate; scopes built from the settings then narrow the two
 * opener commands by matching one string argument against glob patterns. make_authorizer joins
 * both into a closure that answers nullopt to let a call through or a NotAllowed error to refuse
 * it. The scopes are computed when the closure is made, so a later change of the settings does not
 * reach it.
 */
#include "capabilities.h"

#include <algorithm>
#include <string>

#include "shell/app.h"
#include "shell/glob.h"

namespace velmora {

namespace {
// clang-format off
constexpr Grant kGrants[] = {
    // window: read-only queries, then the title bar's and the player's actions
    {"window", "available_monitors"}, {"window", "current_monitor"}, {"window", "cursor_position"},
    {"window", "get_all_windows"}, {"window", "inner_position"}, {"window", "inner_size"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"},
    {"window", "is_focused"}, {"window", "is_fullscreen"}, {"window", "is_maximizable"},
    {"window", "is_maximized"}, {"window", "is_minimizable"}, {"window", "is_minimized"},
    {"window", "is_resizable"}, {"window", "is_visible"}, {"window", "monitor_from_point"},
    {"window", "outer_position"}, {"window", "outer_size"}, {"window", "primary_monitor"},
    {"window", "scale_factor"}, {"window", "theme"}, {"window", "title"},
    {"window", "close"}, {"window", "minimize"}, {"window", "toggle_maximize"},
    {"window", "internal_toggle_maximize"}, {"window", "unmaximize"}, {"window", "set_fullscreen"},
    {"window", "start_dragging"},
    {"webview", "get_all_webviews"}, {"webview", "webview_position"}, {"webview", "webview_size"},
    {"webview", "internal_toggle_devtools"},
    {"event", "listen"}, {"event", "unlisten"}, {"event", "emit"}, {"event", "emit_to"},
    {"app", "version"}, {"app", "name"}, {"app", "shell_version"},
    {"image", "new"}, {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"}, {"image", "size"},
    {"menu", "new"}, {"menu", "append"}, {"menu", "prepend"}, {"menu", "insert"}, {"menu", "remove"},
    {"menu", "remove_at"}, {"menu", "items"}, {"menu", "get"}, {"menu", "popup"},
    {"menu", "create_default"}, {"menu", "set_as_app_menu"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "text"}, {"menu", "set_text"}, {"menu", "is_enabled"}, {"menu", "set_enabled"},
    {"menu", "is_checked"}, {"menu", "set_checked"}, {"menu", "set_accelerator"}, {"menu", "set_icon"},
    {"tray", "new"}, {"tray", "get_by_id"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_menu"}, {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"path", "resolve_directory"}, {"path", "resolve"}, {"path", "normalize"}, {"path", "join"},
    {"path", "dirname"}, {"path", "extname"}, {"path", "basename"}, {"path", "is_absolute"},
    {"resources", "close"},
    {"os", "arch"}, {"os", "exe_extension"}, {"os", "family"}, {"os", "locale"}, {"os", "os_type"},
    {"os", "platform"}, {"os", "version"},
    {"opener", "open_url"}, {"opener", "open_path"}, {"opener", "reveal_item_in_dir"},
    {"deep-link", "get_current"},
    {"updater", "check"}, {"updater", "download"}, {"updater", "install"}, {"updater", "download_and_install"},
    {"websocket", "connect"}, {"websocket", "send"},
    {"process", "restart"},
    {"media-controls", "update"},
    {"player", "available"}, {"player", "load"}, {"player", "play"}, {"player", "pause"}, {"player", "seek"},
    {"player", "set_volume"}, {"player", "set_speed"}, {"player", "select_variant"}, {"player", "stop"},
    {"player", "set_picture_in_picture"},
};
// clang-format on
}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const Grant> granted_commands() { return kGrants; }

// A granted command without a row here is limited by the grant table alone. If neither site has an
// origin, open_path gets an empty pattern list and each call to it is refused.
std::vector<Scope> scopes(const Settings& settings) {
  // The web sites' own scheme and host, so a local demo service (http) works
  // like the production sites (https).
  std::vector<std::string> sites;
  for (const std::string& site : {settings.site_url, settings.site2_url})
    if (std::string origin = shell::origin_of(site); !origin.empty()) sites.push_back(origin + "/**");
  return {
      {"opener", "open_url", "url", {"mailto:*", "tel:*", "http://*", "https://*"}},
      {"opener", "open_path", "path", sites},
  };
}

// The closure owns its scope table and may outlive `settings`. It does not look at the caller.
shell::Authorizer make_authorizer(const Settings& settings) {
  return [table = scopes(settings)](const shell::Caller&, std::string_view service, std::string_view command,
                                    const shell::Json& args) -> std::optional<shell::Error> {
    // For example "plugin:opener|open_url"; used only in the refusal texts.
    std::string name = "plugin:";
    name.append(service).append("|").append(command);
    // Both parts must be equal in full; there are no wildcards in the grants.
    bool granted = std::any_of(std::begin(kGrants), std::end(kGrants), [&](const Grant& g) {
      return g.service == service && g.command == command;
    });
    if (!granted) return shell::Error{shell::ErrorKind::NotAllowed, name + " not allowed: the command is not granted to the UI"};
    // Patterns within one row are alternatives, but every row for the command has to pass: a
    // second row for it would add a condition.
    for (const Scope& scope : table) {
      if (scope.service != service || scope.command != command) continue;
      // Arguments that are no object, a missing key and a value of another type all count as
      // unmatched, so {"url": 5} is refused. The is_string test has to come before get_ref, which
      // throws on a type mismatch.
      auto it = args.is_object() ? args.find(scope.argument) : args.end();
      bool matched = it != args.end() && it->is_string() &&
                     std::any_of(scope.patterns.begin(), scope.patterns.end(), [&](const std::string& p) {
                       return shell::glob_match(p, it->get_ref<const std::string&>());
                     });
      if (!matched)
        return shell::Error{shell::ErrorKind::NotAllowed,
                            name + " not allowed: `" + std::string(scope.argument) + "` is outside the allowed scope"};
    }
    return std::nullopt;
  };
}

}  // namespace velmora
