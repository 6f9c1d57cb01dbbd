#pragma once
// plugin:player|… — the page's native video engine (see player_host.h).
#include <functional>
#include <memory>

#include "app.h"
#include "player_host.h"

namespace shell {

// The view is made on the first command that needs it (the window exists
// by then). Commands of a document that is gone do nothing; when the
// document goes, its player stops.
Plugin player_plugin(PlayerOptions options, std::function<std::unique_ptr<PlayerView>()> make_view);

}  // namespace shell
