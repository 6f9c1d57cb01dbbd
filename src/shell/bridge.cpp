/*
 * Turns a text message from the page into a command call, and the command's result into an answer
 * text. parse_request splits off the secret and reads the call, but leaves comparing the secret to
 * its caller. dispatch then checks who is calling, finds the handler and gets the result to the
 * page through a Responder, whose copies share one slot. Args and Channel carry the number of the
 * calling document, so that a stream stops when its document is replaced.
 */
#include "bridge.h"

#include "json_depth.h"

#include <exception>
#include <utility>

namespace shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kChannelKey = "__channel";
}  // namespace

std::string to_script_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A known key gives the document it was stored with, whatever current says; a new key is stored
// under current.
std::uint64_t DocumentKeys::document_of(const std::string& key, std::uint64_t current) {
  for (const auto& [k, document] : seen_)
    if (k == key) return document;
  seen_.emplace_back(key, current);
  // Keys leave in the order they came, however recently they were used: the 17th drops the first,
  // which would count as new if it turned up again.
  if (seen_.size() > kRemembered) seen_.erase(seen_.begin());
  return current;
}

// The slot pointer may be empty, the slot may hold null once the page side is gone, and the
// document may have changed. The tests run in this order so that no null is followed.
bool Channel::open() const { return sink_ && *sink_ && (*sink_)->document() == document_; }

void Channel::send(const Json& message) const {
  if (open()) (*sink_)->deliver_channel(id_, message);
}

const Json* Args::find(std::string_view key) const {
  if (!json_.is_object()) return nullptr;
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

// The key is looked up again to choose the wording: an absent key is reported as missing, while a
// key with a null or a value of the wrong type is told only what was expected.
Error Args::invalid(std::string_view key, std::string_view expected) const {
  std::string m = "invalid args `";
  m.append(key).append("` for command `").append(command_).append("`: ");
  m.append(find(key) ? "expected " : "missing required key, expected ").append(expected);
  return {ErrorKind::InvalidArguments, std::move(m)};
}

Result<std::string> Args::string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_string()) return invalid(key, "a string");
  return v->get<std::string>();
}

Result<Channel> Args::channel(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_object() || !v->contains(kChannelKey)) return invalid(key, "a channel");
  const Json& id = (*v)[kChannelKey];
  // Reading the id as signed also refuses values from 2^63 up, which turn negative in the
  // conversion.
  if (!id.is_number_integer() || id.get<std::int64_t>() < 0) return invalid(key, "a channel");
  return Channel(sink_, document_, id.get<std::uint64_t>());
}

// The copies of a Responder share this, so the destructor runs when the last copy goes; that is
// the moment an unanswered call is rejected.
struct Responder::Slot {
  Done done;
  bool answered = false;
  ~Slot() {
    if (!answered && done) done(Error::failed("the command ended without an answer"));
  }
};

Responder::Responder(Done done) : slot_(std::make_shared<Slot>()) { slot_->done = std::move(done); }

void Responder::answer(const Result<Json>& result) const {
  if (slot_->answered) return;
  // Set before done runs, so that an answer given from inside done is ignored instead of calling
  // it again.
  slot_->answered = true;
  if (slot_->done) slot_->done(result);
}

void Router::add_command(std::string name, SyncHandler handler) {
  commands_[std::move(name)] = std::move(handler);
}

// A handler may answer after it has returned, but its Args hold the call's JSON by reference and
// do not outlive dispatch's call, so whatever is needed later must be copied out first.
void Router::add_service_command(const std::string& service, const std::string& command,
                                 AsyncHandler h) {
  services_[service + "|" + command] = std::move(h);
}

void Router::add_service_command_sync(const std::string& service, const std::string& command,
                                      SyncHandler h) {
  add_service_command(service, command, [h = std::move(h)](const Args& a, Responder r) {
    r.answer(h(a));
  });
}

Error Router::not_found(std::string_view name) {
  std::string m = "command ";
  m.append(name).append(" not found");
  return {ErrorKind::NotFound, std::move(m)};
}

void Router::dispatch(const Caller& caller, const std::string& name, const Json& args,
                      Responder reply) const {
  if (!caller.local_content || caller.window_label != "main") {
    reply.reject({ErrorKind::NotAllowed,
                  name + " not allowed: the caller is not the application's own document"});
    return;
  }
  try {
    if (name.starts_with(kPluginPrefix)) {
      std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
      auto bar = rest.find('|');
      // Both sides of the bar must have text: plugin:app, plugin:|x and plugin:app| are all
      // answered as not found.
      if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        reply.reject(not_found(name));
        return;
      }
      auto service = rest.substr(0, bar), command = rest.substr(bar + 1);
      // Asked before the lookup, so a refused call does not reveal whether the command exists.
      if (authorizer_) {
        if (auto refusal = authorizer_(caller, service, command, args)) {
          reply.reject(std::move(*refusal));
          return;
        }
      }
      // rest already has the form of the map's keys, service|command, and std::less<> lets it be
      // looked up without building a string.
      auto it = services_.find(rest);
      if (it == services_.end()) {
        reply.reject(not_found(name));
        return;
      }
      it->second(Args(args, name, sink_, caller.document), std::move(reply));
      return;
    }
    auto it = commands_.find(name);
    if (it == commands_.end()) {
      reply.reject(not_found(name));
      return;
    }
    reply.answer(it->second(Args(args, name, sink_, caller.document)));
  } catch (const std::exception& e) {
    reply.reject(Error::failed(e.what()));
  }
}

Result<Request> parse_request(std::string_view text) {
  if (text.size() > kMaxMessageBytes)
    return Error{ErrorKind::InvalidArguments, "bridge message larger than " + std::to_string(kMaxMessageBytes) + " bytes"};
  // The secret's line too: no reader may see other text than the parser.
  if (json_has_nul(text)) return Error{ErrorKind::InvalidArguments, "bridge message " + std::string(kJsonNulRefusal)};
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return Error{ErrorKind::InvalidArguments, "malformed bridge message"};
  std::string_view call = text.substr(nl + 1);
  if (json_nests_deeper(call, kMaxMessageDepth))
    return Error{ErrorKind::InvalidArguments, "bridge message nested more than " + std::to_string(kMaxMessageDepth) + " levels deep"};
  // With exceptions off, bad JSON yields a discarded value, which is no object and so fails the
  // next test.
  Json j = Json::parse(call, nullptr, /*allow_exceptions=*/false);
  // contains has to come before the brackets, which would add a missing cmd to the object as null.
  if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string())
    return Error{ErrorKind::InvalidArguments, "malformed bridge message"};
  Request r{std::string(text.substr(0, nl)), j["cmd"].get<std::string>(), Json::object()};
  // Absent and null args both leave the empty object set above, so a parsed request always has an
  // object here.
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error{ErrorKind::InvalidArguments, "command arguments must be an object"};
    r.args = std::move(*it);
  }
  return r;
}

std::string encode_answer(const Result<Json>& result) {
  Json envelope = Json::object();
  // The ok key is present even when the value is null, which is how success differs from err. Of
  // an error only the message is sent, not its kind.
  if (result.ok())
    envelope["ok"] = result.value();
  else
    envelope["err"] = result.error().message;
  return to_script_json(envelope);
}

}  // namespace shell
