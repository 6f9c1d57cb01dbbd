#pragma once
// The WebSocket client service (libsoup 3 on the GLib main loop, TLS from
// glib-networking): plugin:websocket|connect and plugin:websocket|send.
// Every event of a connection reaches the page on the channel given to
// connect, in arrival order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app.h"

namespace shell {

struct WebSocketLimits {
  // A hostile server cannot make one message (or frame) larger than this.
  std::uint64_t max_message_bytes = 4u << 20;
  // A binary message reaches the page as a list of byte values, about four
  // bytes of script per byte, parsed on the page's one thread. The events
  // channel speaks text only, so a binary message larger than this ends the
  // connection (close code 1009) with an error item instead.
  std::size_t max_binary_bytes = 64 * 1024;
  // A ping goes out every this many seconds (0: none), so a connection left
  // half-open by a suspend or a network change is noticed...
  unsigned keepalive_seconds = 30;
  // ...when nothing at all, not even a pong, has arrived for the keepalive
  // interval (plus a second of timer slack) plus this long: the connection
  // then ends with an error item. Pongs reach the page like other items.
  std::chrono::milliseconds pong_timeout{10000};
  // The whole connect (name lookup, TCP, TLS, the upgrade's answer) ends by
  // then: a server or proxy that accepts and never answers the upgrade would
  // otherwise leave the page's connect pending for the whole session.
  std::chrono::milliseconds handshake_timeout{30000};
};

Plugin websocket_plugin(WebSocketLimits limits = {});

// The items a connection sends the page for a server's messages and close.
Json websocket_text_item(std::string_view text);
Json websocket_binary_item(const std::uint8_t* data, std::size_t size);
Json websocket_close_item(std::uint16_t code, std::string_view reason);

// What a close frame from this side may carry: a code from 1000 to 4999 but
// for those reserved for reporting (no code, abnormal end, TLS failure, 1004),
// and a reason that fits a control frame beside the code.
bool may_send_close_code(std::int64_t code);
inline constexpr std::size_t kMaxCloseReasonBytes = 123;

}  // namespace shell
