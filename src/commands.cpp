#include "commands.h"

namespace velmora {

void install_native_commands(shell::Router& router, const CacheFiles& cache, DiscordRPC& presence) {
  // Arguments are taken in the order of each command's signature; the first
  // missing or non-string one rejects the call before the body runs.
  router.add_command("read_json", [&cache](const shell::Args& a) -> shell::Result<shell::Json> {
    auto filename = a.string("filename");
    if (!filename) return filename.error();
    return cache.read_json(*filename);
  });
  router.add_command("write_json", [&cache](const shell::Args& a) -> shell::Result<shell::Json> {
    auto filename = a.string("filename");
    if (!filename) return filename.error();
    auto data = a.string("data");
    if (!data) return data.error();
    return cache.write_json(*filename, *data);
  });
  router.add_command("update_rich_presence", [&presence](const shell::Args& a) -> shell::Result<shell::Json> {
    auto details = a.string("details");
    if (!details) return details.error();
    auto state_text = a.string("stateText");
    if (!state_text) return state_text.error();
    auto large_image = a.string("largeImage");
    if (!large_image) return large_image.error();
    return presence.update(*details, *state_text, *large_image);
  });
}

}  // namespace velmora
