#pragma once
// The shell's own event service: the page subscribes locally (listen and
// unlisten only acknowledge), and an emit from the page goes out to every
// listener of the app document, exactly like an event from the host.
#include "app.h"

namespace shell {

Plugin event_plugin();

}  // namespace shell
