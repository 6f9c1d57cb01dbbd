/*
 * Sends one activity per update through the client, holding a lock for the whole call; once the
 * client throws a std::exception, a shared flag makes later updates fail before they reach it.
 */
#include "presence/presence.h"

#include <exception>

namespace velmora {

const char* const kNotInitialized = "Discord RPC client is not initialized";

shell::Result<shell::Json> DiscordRPC::update(const std::string& details, const std::string& state_text,
                                              const std::string& large_image) {
  std::lock_guard guard(lock_);
  if (broken_) return shell::Error::failed("presence lock is broken: an earlier update ended abnormally inside it");
  if (!client_) return shell::Error::failed(kNotInitialized);
  shell::Json activity = {
      {"details", details},
      {"state", state_text},
      {"assets", {{"large_image", large_image}, {"large_text", large_text_}}},
  };
  try {
    auto st = client_->set_activity(activity);
    // An error the client returns, unlike an exception, leaves broken_ unset, so the next update
    // tries again.
    if (!st) return st.error();
  } catch (const std::exception& e) {
    broken_ = true;
    return shell::Error::failed(e.what());
  }
  return shell::Json(nullptr);
}

}  // namespace velmora
