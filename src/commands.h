#pragma once
// The application's own bridge commands: read_json, write_json, update_rich_presence.
#include "cache_files.h"
#include "presence/presence.h"
#include "shell/bridge.h"

namespace velmora {

void install_native_commands(shell::Router& router, const CacheFiles& cache, DiscordRPC& presence);

}  // namespace velmora
