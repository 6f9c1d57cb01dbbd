#pragma once
// What an application hands to the shell: its window, its UI source, its
// services (plugins) in order, its own commands and its managed state. The
// shell knows nothing of the application beyond this.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <span>
#include <typeindex>
#include <vector>

#include "assets.h"
#include "bridge.h"
#include "rendering.h"

namespace shell {

struct WindowSpec {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;  // the first start's size, centred
  int min_width = 0, min_height = 0;
  bool decorated = true;
  bool resizable = true;  // without decorations the shell adds resize edges
  std::string background;  // colour of the view before the page paints ("#191919"); "" keeps WebKit's
  std::string state_file;  // where size, position and maximized state are kept between runs; "" forgets
};

// The names the app's page and logs know the shell by. The shell spells none
// of its own, so it could serve another app unchanged.
struct PageNames {
  std::string scheme;           // the URI scheme that serves the bundle ("" when nothing is embedded)
  std::string global;           // window.<global>: the page's bridge object
  std::string message_handler;  // window.webkit.messageHandlers.<name>
  std::string drag_attribute;   // pressing an element that has it moves the window
};

// Native objects the page holds by id (an update record, say) until it
// closes them. An id names one object of one type: asked for as another type
// it names nothing, so one command can never read another's object.
class Resources {
 public:
  template <typename T>
  std::uint32_t add(std::shared_ptr<T> value) {
    std::uint32_t id = next_++;
    table_.insert_or_assign(id, Entry{std::type_index(typeid(T)), std::move(value)});
    return id;
  }
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t id) const {
    auto it = table_.find(id);
    if (it == table_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  bool close(std::uint32_t id) { return table_.erase(id) > 0; }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> table_;
};

// Services reach the running shell through this; implemented by the backend.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Sends an event to the app document (only while it shows the app's origin).
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Adds a script run at document start in the app's top-level document.
  virtual void add_user_script(std::string source) = 0;
  virtual void quit() = 0;
  virtual Resources& resources() = 0;
  // Runs `fn` whenever the document the page showed is gone: another one
  // committed, or the web process died. What the old document set up for
  // the desktop (a player in the media panel) must not outlive it.
  virtual void on_document_gone(std::function<void()> fn) { (void)fn; }
};

struct Plugin {
  std::string name;
  // Registers the service's commands; runs in registration order while the
  // application is built. May end the process (single instance).
  std::function<void(Router&, Runtime&)> init;
};

// Managed state: one value per type, reachable by command handlers.
class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) {
      // A second value of one type is a programming error, not a runtime condition.
      std::fprintf(stderr, "state for type '%s' is already being managed\n", typeid(T).name());
      std::abort();
    }
  }
  template <typename T>
  T* try_get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Context {
  std::string app_name;
  std::string app_version;
  std::string identifier;  // names the per-user directories
  std::string data_dir;    // per-user application data directory
  std::string start_url;   // the entry document (embedded bundle or dev server)
  std::string app_origin;  // the only origin whose top-level document may call the bridge
  const AssetTable* assets = nullptr;  // null in a development build
  Json page_config;        // handed to the page before any of its scripts run
  WindowSpec window;
  std::span<const std::uint8_t> icon_png;  // the window icon, PNG bytes
  Authorizer authorizer;
  bool automation = false;  // driven by WebKitWebDriver
  PageNames names;
  std::string log_prefix;          // starts the shell's lines on standard error
  bool console_to_stdout = false;  // copies the page's console to standard output
  Acceleration acceleration = Acceleration::Auto;  // accelerated compositing: probe the GL renderer, or forced
  // The name the desktop's media controls know the player by; "" shows the
  // player in none. Its desktop entry is named by `identifier`.
  std::string media_player;
  // The native video player (plugin:player): "" offers it; otherwise why
  // it is off (the page plays with its own engine).
  std::string player_disabled = "not offered by this application";
  // What the sound server calls the player; the small window's title.
  std::string player_name;
  // What the window says when the program cannot start, in the user's words.
  struct StartTexts {
    std::string already_running;         // another copy holds the data folder
    std::string already_running_detail;
    std::string no_data_folder;          // the data folder cannot be made or locked; the reason follows
    std::string close;                   // the one button of such a window
  } start_texts;
};

class Builder {
 public:
  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    state_.manage(std::move(value));
    return *this;
  }
  Builder& invoke_handler(std::function<void(Router&, const StateRegistry&)> install) {
    install_ = std::move(install);
    return *this;
  }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  const StateRegistry& state() const { return state_; }
  void install_commands(Router& r) const {
    if (install_) install_(r, state_);
  }

 private:
  std::vector<Plugin> plugins_;
  StateRegistry state_;
  std::function<void(Router&, const StateRegistry&)> install_;
};

// The origin ("scheme://host[:port]") of an absolute URL, or "" when it has none.
std::string origin_of(std::string_view url);

// Builds the application (plugins in order, the command handler, the main
// window with its web view on the entry document) on this platform's backend
// and runs its event loop until the window closes. Returns the exit status.
int run(int& argc, char**& argv, const Builder& builder, Context context);

// One line on standard error, after the app's prefix.
void log_line(const std::string& prefix, const std::string& message);

}  // namespace shell
