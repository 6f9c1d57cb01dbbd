#include "websocket.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace shell {

namespace {

Json bytes_json(const std::uint8_t* data, gsize size) {
  Json list = Json::array();
  for (gsize i = 0; i < size; ++i) list.push_back(data[i]);
  return list;
}

// Workaround: libsoup 3.2 hands the "pong" signal a GBytes whose size has
// garbage in its upper 32 bits (seen with 3.2.3, Debian 12). A control frame
// carries at most 125 bytes, so the low bits are the size. Remove once the
// libsoup in use reports the size correctly (WebSocketTest covers it).
Json pong_bytes_json(GBytes* bytes) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
  return bytes_json(data, std::min<gsize>(size & 0xffffffffu, 125));
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

}  // namespace

Json websocket_text_item(std::string_view text) { return {{"type", "Text"}, {"data", std::string(text)}}; }

Json websocket_binary_item(const std::uint8_t* data, std::size_t size) {
  return {{"type", "Binary"}, {"data", bytes_json(data, size)}};
}

Json websocket_close_item(std::uint16_t code, std::string_view reason) {
  return {{"type", "Close"}, {"data", {{"code", code}, {"reason", std::string(reason)}}}};
}

bool may_send_close_code(std::int64_t code) {
  return code >= 1000 && code <= 4999 && code != 1004 && code != 1005 && code != 1006 && code != 1015;
}

namespace {

class WebSocketService;

struct Connection {
  WebSocketService* service = nullptr;
  std::uint32_t id = 0;
  SoupWebsocketConnection* socket = nullptr;
  std::optional<Channel> channel;
  bool failed = false;  // an error item was delivered; the close that follows is not a close frame
  gint64 last_heard = 0;  // monotonic time of the last frame of any kind from the server
  unsigned watchdog = 0;
  ~Connection() {
    if (watchdog) g_source_remove(watchdog);
    if (socket) {
      g_signal_handlers_disconnect_matched(socket, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      g_object_unref(socket);
    }
  }
};

class WebSocketService {
 public:
  explicit WebSocketService(WebSocketLimits limits) : limits_(limits), session_(soup_session_new()) {}
  ~WebSocketService() {
    // Connects still under way end on their own; their callbacks find the
    // service gone and only drop their answer.
    for (Job* job : pending_) g_cancellable_cancel(job->cancel);
    connections_.clear();
    g_object_unref(session_);
  }

  void connect(const Args& a, Responder reply) {
    auto url = a.string("url");
    if (!url) return reply.reject(url.error());
    auto channel = a.channel("onMessage");
    if (!channel) return reply.reject(channel.error());
    // libsoup speaks the handshake over http(s) addresses.
    std::string address = *url;
    if (address.rfind("ws://", 0) == 0) address = "http://" + address.substr(5);
    else if (address.rfind("wss://", 0) == 0) address = "https://" + address.substr(6);
    else return reply.reject(Error::failed("not a WebSocket address (ws:// or wss://)"));
    SoupMessage* msg = soup_message_new("GET", address.c_str());
    if (!msg) return reply.reject(Error::failed("invalid WebSocket address"));
    if (const Json* config = a.find("config"); config && config->is_object() && config->contains("headers")) {
      const Json& headers = (*config)["headers"];
      if (!headers.is_array()) return g_object_unref(msg), reply.reject(a.invalid("config", "headers as [name, value] pairs"));
      for (const Json& pair : headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          g_object_unref(msg);
          return reply.reject(a.invalid("config", "headers as [name, value] pairs"));
        }
        soup_message_headers_append(soup_message_get_request_headers(msg), pair[0].get_ref<const std::string&>().c_str(),
                                    pair[1].get_ref<const std::string&>().c_str());
      }
    }
    auto* job = new Job{alive_, std::move(reply), std::move(channel).value(), g_cancellable_new()};
    job->deadline = g_timeout_add(static_cast<guint>(limits_.handshake_timeout.count()), &WebSocketService::on_deadline, job);
    pending_.insert(job);
    soup_session_websocket_connect_async(session_, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, job->cancel,
                                         &WebSocketService::on_connected, job);
    g_object_unref(msg);
  }

  Result<Json> send(const Args& a) {
    const Json* id = a.find("id");
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0) return a.invalid("id", "a connection id");
    const Json* message = a.find("message");
    if (!message || !message->is_object() || !message->contains("type") || !(*message)["type"].is_string())
      return a.invalid("message", "an object with a type");
    // Connection ids are 32-bit: a larger number must not wrap onto an open one.
    auto it = id->get<std::uint64_t>() > UINT32_MAX ? connections_.end()
                                                     : connections_.find(static_cast<std::uint32_t>(id->get<std::uint64_t>()));
    if (it == connections_.end() ||
        soup_websocket_connection_get_state(it->second->socket) != SOUP_WEBSOCKET_STATE_OPEN)
      return Error::failed("WebSocket connection " + id->dump() + " is closed");
    SoupWebsocketConnection* s = it->second->socket;
    const std::string& type = (*message)["type"].get_ref<const std::string&>();
    const Json data = message->value("data", Json());
    if (type == "Text") {
      if (!data.is_string()) return a.invalid("message", "text data");
      // send_text needs a NUL-free string; the frame carries the exact bytes either way.
      const std::string& text = data.get_ref<const std::string&>();
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      soup_websocket_connection_send_message(s, SOUP_WEBSOCKET_DATA_TEXT, bytes);
      g_bytes_unref(bytes);
    } else if (type == "Binary") {
      if (!data.is_array()) return a.invalid("message", "a list of byte values");
      std::string bytes;
      for (const Json& b : data) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return a.invalid("message", "a list of byte values");
        bytes += static_cast<char>(b.get<unsigned>());
      }
      soup_websocket_connection_send_binary(s, bytes.data(), bytes.size());
    } else if (type == "Close") {
      gushort code = SOUP_WEBSOCKET_CLOSE_NORMAL;
      std::string reason;
      if (data.is_object()) {
        if (data.contains("code") && data["code"].is_number_integer()) {
          // Only a code a close frame may carry; a larger number must not
          // wrap onto one (65536 + 1000 would be a normal close).
          std::int64_t c = data["code"].get<std::int64_t>();
          if (!may_send_close_code(c)) return a.invalid("message", "a close code from 1000 to 4999 that a frame may carry");
          code = static_cast<gushort>(c);
        }
        if (data.contains("reason") && data["reason"].is_string()) reason = data["reason"].get<std::string>();
        // The close frame is a control frame: two bytes of code, at most 123 of reason.
        if (reason.size() > kMaxCloseReasonBytes) return a.invalid("message", "a close reason of at most 123 bytes");
      }
      soup_websocket_connection_close(s, code, reason.empty() ? nullptr : reason.c_str());
    } else {
      return Error::failed("unsupported WebSocket message type: " + type);
    }
    return Json(nullptr);
  }

 private:
  struct Job {
    std::weak_ptr<WebSocketService*> alive;
    Responder reply;
    Channel channel;
    GCancellable* cancel;
    guint deadline = 0;  // 0 once it has fired
    ~Job() {
      if (deadline) g_source_remove(deadline);
      g_object_unref(cancel);
    }
  };

  // Cancelling ends the connect wherever it is; its callback then answers.
  static gboolean on_deadline(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->deadline = 0;
    g_cancellable_cancel(job->cancel);
    return G_SOURCE_REMOVE;
  }

  static void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    GError* error = nullptr;
    SoupWebsocketConnection* socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    auto alive = job->alive.lock();
    if (!alive) {
      if (socket) g_object_unref(socket);
      g_clear_error(&error);
      return;
    }
    WebSocketService* self = *alive;
    self->pending_.erase(job.get());
    const bool timed_out = job->deadline == 0;
    if (socket && timed_out) {  // answered in the same turn as the deadline: too late all the same
      g_object_unref(socket);
      socket = nullptr;
    }
    if (!socket) {
      std::string m = timed_out ? "no answer from the server within " + duration_text(self->limits_.handshake_timeout)
                                : error ? error->message : "unknown failure";
      g_clear_error(&error);
      return job->reply.reject(Error::failed("WebSocket handshake error: " + m));
    }
    auto conn = std::make_unique<Connection>();
    conn->service = self;
    conn->id = self->next_id_++;
    conn->socket = socket;
    conn->channel = job->channel;
    soup_websocket_connection_set_max_incoming_payload_size(socket, self->limits_.max_message_bytes);
    soup_websocket_connection_set_keepalive_interval(socket, self->limits_.keepalive_seconds);
    conn->last_heard = g_get_monotonic_time();
    if (self->limits_.keepalive_seconds > 0)
      conn->watchdog = g_timeout_add(static_cast<guint>(self->limits_.pong_timeout.count()),
                                     &WebSocketService::on_watchdog, conn.get());
    g_signal_connect(socket, "message", G_CALLBACK(&WebSocketService::on_message), conn.get());
    g_signal_connect(socket, "pong", G_CALLBACK(&WebSocketService::on_pong), conn.get());
    g_signal_connect(socket, "error", G_CALLBACK(&WebSocketService::on_error), conn.get());
    g_signal_connect(socket, "closed", G_CALLBACK(&WebSocketService::on_closed), conn.get());
    std::uint32_t id = conn->id;
    self->connections_[id] = std::move(conn);
    job->reply.resolve(id);
  }

  // A connection whose page is gone (reloaded, crashed) would otherwise live
  // on with nobody reading it; it ends when it next hears from the server,
  // at the latest with the answer to the next keepalive ping.
  static bool page_gone(Connection* c, SoupWebsocketConnection* socket) {
    if (c->channel->open()) return false;
    c->failed = true;  // nothing more is delivered
    if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    return true;
  }

  static void on_message(SoupWebsocketConnection* socket, gint type, GBytes* message, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->last_heard = g_get_monotonic_time();
    if (c->failed) return;  // frames already in flight after the error item
    if (page_gone(c, socket)) return;
    gsize size = 0;
    const void* bytes = g_bytes_get_data(message, &size);
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
      auto* text = static_cast<const char*>(bytes);
      c->channel->send(websocket_text_item(std::string_view(text ? text : "", size)));
    } else if (size > c->service->limits_.max_binary_bytes) {
      fail(c, socket, SOUP_WEBSOCKET_CLOSE_TOO_BIG,
           "WebSocket error: a binary message of " + std::to_string(size) + " bytes is over the limit of " +
               std::to_string(c->service->limits_.max_binary_bytes) + " bytes");
    } else {
      c->channel->send(websocket_binary_item(static_cast<const std::uint8_t*>(bytes), size));
    }
  }

  static void on_pong(SoupWebsocketConnection* socket, GBytes* message, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    c->last_heard = g_get_monotonic_time();
    if (c->failed || page_gone(c, socket)) return;
    c->channel->send({{"type", "Pong"}, {"data", pong_bytes_json(message)}});
  }

  static gboolean on_watchdog(gpointer data) {
    auto* c = static_cast<Connection*>(data);
    const WebSocketLimits& l = c->service->limits_;
    gint64 quiet_us = g_get_monotonic_time() - c->last_heard;
    // libsoup's ping timer counts whole seconds and may fire up to a second late.
    gint64 allowed_us = (static_cast<gint64>(l.keepalive_seconds + 1) * 1000 + l.pong_timeout.count()) * 1000;
    if (quiet_us <= allowed_us) return G_SOURCE_CONTINUE;
    c->watchdog = 0;
    // Closing already (the page disconnected): libsoup ends it on its own.
    if (soup_websocket_connection_get_state(c->socket) != SOUP_WEBSOCKET_STATE_OPEN) return G_SOURCE_REMOVE;
    fail(c, c->socket, SOUP_WEBSOCKET_CLOSE_GOING_AWAY,
         "WebSocket connection error: no answer to keepalive pings for " + std::to_string(quiet_us / 1000000) + " s");
    return G_SOURCE_REMOVE;
  }

  // Ends the connection from this side with an error item; the close that
  // follows delivers nothing more.
  static void fail(Connection* c, SoupWebsocketConnection* socket, gushort code, const std::string& text) {
    if (c->failed) return;
    c->failed = true;
    c->channel->send(text);
    if (soup_websocket_connection_get_state(socket) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(socket, code, nullptr);
  }

  // Failures that end the connection say "error", which the page relies on.
  static void on_error(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    if (c->failed) return;  // one error item per connection: the page reconnects once
    c->failed = true;
    c->channel->send(std::string("WebSocket protocol error: ") + (error ? error->message : "unknown"));
  }

  // A closed connection is forgotten once the signal has returned; later
  // sends on its id fail like sends on any closed connection.
  static void forget_later(Connection* c) {
    struct Forget {
      std::weak_ptr<WebSocketService*> self;  // the service may be gone by then
      std::uint32_t id;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<Forget> f(static_cast<Forget*>(data));
          if (auto self = f->self.lock()) (*self)->connections_.erase(f->id);
          return G_SOURCE_REMOVE;
        },
        new Forget{c->service->alive_, c->id});
  }

  static void on_closed(SoupWebsocketConnection* socket, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    if (c->watchdog) g_source_remove(c->watchdog);
    c->watchdog = 0;
    forget_later(c);
    gushort code = soup_websocket_connection_get_close_code(socket);
    if (code == SOUP_WEBSOCKET_CLOSE_ABNORMAL || (code == 0 && !c->failed)) {
      if (!c->failed) c->channel->send("WebSocket connection error: closed without a close frame");
      return;
    }
    if (c->failed) return;
    if (code == SOUP_WEBSOCKET_CLOSE_NO_STATUS) {
      c->channel->send({{"type", "Close"}, {"data", nullptr}});
      return;
    }
    const char* reason = soup_websocket_connection_get_close_data(socket);
    c->channel->send(websocket_close_item(code, reason ? reason : ""));
  }

  WebSocketLimits limits_;
  SoupSession* session_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::unique_ptr<Connection>> connections_;
  std::set<Job*> pending_;
  std::shared_ptr<WebSocketService*> alive_ = std::make_shared<WebSocketService*>(this);
};

}  // namespace

Plugin websocket_plugin(WebSocketLimits limits) {
  auto service = std::make_shared<WebSocketService>(limits);
  return {"websocket", [service](Router& router, Runtime&) {
            router.add_service_command("websocket", "connect",
                                       [service](const Args& a, Responder r) { service->connect(a, std::move(r)); });
            router.add_service_command_sync("websocket", "send", [service](const Args& a) { return service->send(a); });
          }};
}

}  // namespace shell
