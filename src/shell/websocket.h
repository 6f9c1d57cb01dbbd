#pragma once
// The WebSocket client service (libsoup 3 on the GLib main loop, TLS from
// glib-networking): plugin:websocket|connect and plugin:websocket|send.
// Every event of a connection reaches the page on the channel given to
// connect, in arrival order.
#include <cstdint>

#include "app.h"

namespace shell {

struct WebSocketLimits {
  // A hostile server cannot make one message (or frame) larger than this.
  std::uint64_t max_message_bytes = 4u << 20;
};

Plugin websocket_plugin(WebSocketLimits limits = {});

}  // namespace shell
