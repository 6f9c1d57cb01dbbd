#pragma once
// The application's compiled-in configuration and its settings. Settings have
// production defaults from the build (CMake cache variables) and each can be
// overridden at run time by an environment variable.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Settings {
  std::string api_url;          // service API base, ends with "/"
  std::string events_url;       // wss://<api host>/events/ws/connect
  std::string video_host_url;   // video-source host
  std::string site_url;         // service web site
  std::string site2_url;        // secondary web site, no trailing "/"
  std::string media_url;        // avatars and banners
  std::string image_proxy_url;  // poster image proxy prefix
  std::string update_url;       // manifest URL template
  std::string update_pubkey;    // minisign public key, Base64 of the key file
  std::string discord_app_id;   // 19 decimal digits
  std::string discord_large_text;  // caption of the large image, the same in every update
  std::string anilibria_title;
  std::string dev_url;          // UI source of a development build
  std::string hardware_acceleration;  // "auto", "always" or "never" (accelerated compositing)
};

struct SettingInfo {
  std::string_view env;
  std::string_view description;
  std::string Settings::*field;
  std::string_view build_default;
};
const std::vector<SettingInfo>& setting_table();

// Compiled-in defaults, then VELMORA_* from the environment (`getenv`).
Settings load_settings(const char* (*getenv)(const char*));

// Whether a start with these ids is refused: root (real or effective) runs
// only the update's administrator step, unless VELMORA_ALLOW_ROOT (`allow`)
// is "1".
bool refuses_root(unsigned uid, unsigned euid, const char* allow);

struct AppConfig {
  static constexpr std::string_view kProductName = "velmora";
  // The project's version in CMakeLists.txt, the one place it is written.
  static constexpr std::string_view kVersion = VELMORA_VERSION;
  static constexpr std::string_view kIdentifier = "net.velmora.papp";
  static constexpr std::string_view kDeepLinkScheme = "velm";
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 650;
  static constexpr bool kDevBuild =
#ifdef VELMORA_DEV_BUILD
      true;
#else
      false;
#endif
  // A copy built for a system package: the package manager updates it, never
  // the copy itself, wherever its files were unpacked.
  static constexpr bool kPackaged =
#ifdef VELMORA_PACKAGED
      true;
#else
      false;
#endif
};

}  // namespace velmora
