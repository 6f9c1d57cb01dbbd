#pragma once
// The command bridge: one envelope, one router. Every call gets exactly one
// answer: a JSON value, or a rejection text (not found, invalid arguments,
// not allowed, or the command's own failure).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace shell {

using Json = nlohmann::json;

// Who is calling. The backend fills it in after authenticating the message;
// the router refuses everything whose caller is not the app's own document.
struct Caller {
  std::string window_label;
  bool local_content = false;
  std::uint64_t document = 0;  // the sink's document() when the message arrived
};

// Host -> page delivery, implemented by the web-view backend.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void deliver_event(const std::string& event, const Json& payload) = 0;
  virtual void deliver_channel(std::uint64_t channel, const Json& message) = 0;
  // Counts the documents the page side has shown. Channel ids restart in
  // every new document, so a channel is bound to the document that made it.
  virtual std::uint64_t document() const { return 0; }
};

// Which document sent a call: each document's door marks its calls with a
// random key of its own, and the document a key was first seen in is the
// one that sent it. A call that arrives after the next document committed
// is so known as the old one's (the last kRemembered keys are kept).
class DocumentKeys {
 public:
  static constexpr std::size_t kRemembered = 16;
  std::uint64_t document_of(const std::string& key, std::uint64_t current);

 private:
  std::vector<std::pair<std::string, std::uint64_t>> seen_;
};

// A stream of messages for one call (download progress, socket frames).
// Messages arrive in the order they are sent. Use on the main thread. Once
// the document that made the channel is gone (reload, crash), messages are
// dropped: the next document reuses the same ids for its own channels.
class Channel {
 public:
  Channel(std::shared_ptr<PageSink*> sink, std::uint64_t document, std::uint64_t id)
      : sink_(std::move(sink)), document_(document), id_(id) {}
  std::uint64_t id() const { return id_; }
  // False once the document that made the channel is gone: whatever feeds
  // the channel can stop, since nothing it sends arrives any more.
  bool open() const;
  void send(const Json& message) const;

 private:
  std::shared_ptr<PageSink*> sink_;  // shared slot: cleared when the page side goes away
  std::uint64_t document_;
  std::uint64_t id_;
};

// Typed access to a call's arguments; errors name the key and the command.
class Args {
 public:
  Args(const Json& json, std::string command, std::shared_ptr<PageSink*> sink = {}, std::uint64_t document = 0)
      : json_(json), command_(std::move(command)), sink_(std::move(sink)), document_(document) {}
  const std::string& command() const { return command_; }
  const Json* find(std::string_view key) const;
  const Json& json() const { return json_; }
  Result<std::string> string(std::string_view key) const;
  Result<Channel> channel(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view expected) const;
  // False for a call that reached the host after the document that sent it
  // was replaced: what it says belongs to a page that is gone.
  bool from_current_document() const { return !sink_ || !*sink_ || (*sink_)->document() == document_; }

 private:
  const Json& json_;
  std::string command_;
  std::shared_ptr<PageSink*> sink_;
  std::uint64_t document_;
};

// The answer slot of one call. Answering twice is ignored; a responder that is
// dropped unanswered rejects the call, so the page's promise always settles.
class Responder {
 public:
  using Done = std::function<void(const Result<Json>&)>;
  explicit Responder(Done done);
  void resolve(Json value) const { answer(Result<Json>(std::move(value))); }
  void reject(Error error) const { answer(Result<Json>(std::move(error))); }
  void answer(const Result<Json>& result) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

using SyncHandler = std::function<Result<Json>(const Args&)>;
using AsyncHandler = std::function<void(const Args&, Responder)>;

// Decides whether a caller may run a service command; nullopt means allowed.
using Authorizer = std::function<std::optional<Error>(
    const Caller&, std::string_view service, std::string_view command, const Json& args)>;

class Router {
 public:
  // The application's own commands (called by bare name, need no grant).
  void add_command(std::string name, SyncHandler handler);
  // A shell service command, called as "plugin:<service>|<command>".
  void add_service_command(const std::string& service, const std::string& command, AsyncHandler h);
  void add_service_command_sync(const std::string& service, const std::string& command, SyncHandler h);
  void set_authorizer(Authorizer a) { authorizer_ = std::move(a); }
  void set_sink(std::shared_ptr<PageSink*> sink) { sink_ = std::move(sink); }

  void dispatch(const Caller& caller, const std::string& name, const Json& args, Responder reply) const;

  static Error not_found(std::string_view name);

 private:
  std::map<std::string, SyncHandler, std::less<>> commands_;
  std::map<std::string, AsyncHandler, std::less<>> services_;  // key "service|command"
  Authorizer authorizer_;
  std::shared_ptr<PageSink*> sink_ = std::make_shared<PageSink*>(nullptr);
};

// Wire format of a call from the page: the secret, one newline, then the
// call's JSON text {"cmd": name, "args": {...}}. The secret goes first, as
// text, so that the script holding it only concatenates strings: nothing the
// page can define (toJSON, getters, setters) runs with the secret in reach.
struct Request {
  std::string secret;
  std::string cmd;
  Json args;
};
// Messages nest far less deeply than this (the envelope is one level);
// deeper text is refused before parsing, since copying and encoding a value
// recurse once per level.
inline constexpr int kMaxMessageDepth = 256;
// Longer messages are refused before they are scanned or parsed. The largest
// argument a command takes (a cache file of up to 32 MiB) fits with room for
// its JSON escapes and the envelope.
inline constexpr std::size_t kMaxMessageBytes = 36u << 20;
Result<Request> parse_request(std::string_view text);
// Wire format of the answer: {"ok": value} or {"err": text}.
std::string encode_answer(const Result<Json>& result);
// JSON text safe to splice into a script (invalid UTF-8 replaced, not thrown).
std::string to_script_json(const Json& value);

}  // namespace shell
