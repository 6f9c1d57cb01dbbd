#pragma once
// The presence state: at most one Discord IPC client, connected once at start,
// behind a lock held for each whole update.
#include <memory>
#include <mutex>
#include <string>

#include "shell/bridge.h"

namespace velmora {

// One connection to the Discord desktop client.
class PresenceClient {
 public:
  virtual ~PresenceClient() = default;
  // Writes one SET_ACTIVITY command; the reply is not awaited.
  virtual shell::Status set_activity(const shell::Json& activity) = 0;
};

extern const char* const kNotInitialized;  // "Discord RPC client is not initialized"

class DiscordRPC {
 public:
  DiscordRPC(std::unique_ptr<PresenceClient> client, std::string large_text)
      : client_(std::move(client)), large_text_(std::move(large_text)) {}

  shell::Result<shell::Json> update(const std::string& details, const std::string& state_text,
                                    const std::string& large_image);
  bool connected() const { return client_ != nullptr; }

 private:
  std::mutex lock_;
  bool broken_ = false;  // an update ended abnormally while holding the lock
  std::unique_ptr<PresenceClient> client_;
  std::string large_text_;
};

}  // namespace velmora
