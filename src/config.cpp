/*
 * Ties each environment variable to a Settings field and its build default in one table, and fills
 * Settings by walking it. A new setting therefore needs a field, a default and a row here, with no
 * change to load_settings. A separate check decides whether a start with root's ids is refused.
 */
#include "config.h"

namespace velmora {

// Built on the first call and kept, so the reference stays valid.
const std::vector<SettingInfo>& setting_table() {
  static const std::vector<SettingInfo> table = {
      {"VELMORA_API_URL", "service API base URL (ends with /)", &Settings::api_url, VELMORA_DEFAULT_API_URL},
      {"VELMORA_EVENTS_URL", "live events channel (WebSocket)", &Settings::events_url, VELMORA_DEFAULT_EVENTS_URL},
      {"VELMORA_VIDEO_HOST_URL", "video-source host", &Settings::video_host_url, VELMORA_DEFAULT_VIDEO_HOST_URL},
      {"VELMORA_SITE_URL", "service web site", &Settings::site_url, VELMORA_DEFAULT_SITE_URL},
      {"VELMORA_SITE2_URL", "secondary web site (no trailing /)", &Settings::site2_url, VELMORA_DEFAULT_SITE2_URL},
      {"VELMORA_MEDIA_URL", "media host (avatars, banners)", &Settings::media_url, VELMORA_DEFAULT_MEDIA_URL},
      {"VELMORA_IMAGE_PROXY_URL", "image proxy prefix", &Settings::image_proxy_url, VELMORA_DEFAULT_IMAGE_PROXY_URL},
      {"VELMORA_UPDATE_URL", "update manifest URL template", &Settings::update_url, VELMORA_DEFAULT_UPDATE_URL},
      {"VELMORA_UPDATE_PUBKEY", "updater public key (minisign, Base64)", &Settings::update_pubkey, VELMORA_DEFAULT_UPDATE_PUBKEY},
      {"VELMORA_DISCORD_APP_ID", "Discord application id", &Settings::discord_app_id, VELMORA_DEFAULT_DISCORD_APP_ID},
      {"VELMORA_DISCORD_LARGE_TEXT", "Discord large-image caption", &Settings::discord_large_text, VELMORA_DEFAULT_DISCORD_LARGE_TEXT},
      {"VELMORA_ANILIBRIA_TITLE", "AniLibria translation title", &Settings::anilibria_title, VELMORA_DEFAULT_ANILIBRIA_TITLE},
      {"VELMORA_DEV_URL", "UI dev server of a development build", &Settings::dev_url, VELMORA_DEFAULT_DEV_URL},
      {"VELMORA_HARDWARE_ACCELERATION", "accelerated compositing: auto, always or never",
       &Settings::hardware_acceleration, VELMORA_DEFAULT_HARDWARE_ACCELERATION},
  };
  return table;
}

// A null `getenv` yields the build defaults alone.
Settings load_settings(const char* (*getenv)(const char*)) {
  Settings s;
  for (const SettingInfo& row : setting_table()) {
    // The name is copied because a string_view does not promise the terminating NUL that getenv
    // needs. An empty value counts as unset, so a default cannot be blanked this way.
    const char* v = getenv ? getenv(std::string(row.env).c_str()) : nullptr;
    s.*row.field = (v && *v) ? std::string(v) : std::string(row.build_default);
  }
  return s;
}

// One zero id is enough: 1000/0 is refused like 0/0. Only exactly "1" lifts it, not "1 ".
bool refuses_root(unsigned uid, unsigned euid, const char* allow) {
  if (uid != 0 && euid != 0) return false;
  return !(allow && std::string_view(allow) == "1");
}

}  // namespace velmora
