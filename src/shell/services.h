#pragma once
// The shell's platform-neutral services (GLib/GIO only). The window and web
// view services live with the backend.
#include <string>
#include <vector>

#include "app.h"

namespace shell {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;  // names the per-user directories
};

constexpr const char* kShellVersion = "0.1.0";
constexpr const char* kNotSupported = "not supported on this platform";

Plugin app_plugin(AppIdentity identity);
Plugin os_plugin();
Plugin path_plugin(AppIdentity identity);
Plugin resources_plugin();
// Opens addresses with the system's default application (never through a
// shell), and adds the link interception script to every app document.
Plugin opener_plugin();
// A granted family this platform does not provide: every command answers
// with a clear rejection instead of "not found".
Plugin unsupported_plugin(std::string service, std::vector<std::string> commands);

// Pure helpers of the path service, exposed for tests.
std::string path_normalize(const std::string& path);
std::string path_dirname(const std::string& path);
std::string path_extname(const std::string& path);
std::string path_basename(const std::string& path, const std::string& ext = "");
std::string locale_tag(const std::string& posix_locale);  // "ru_RU.UTF-8" -> "ru-RU"

}  // namespace shell
