/*
 * Connects the app's page with the command router. Outgoing, it builds two start-up scripts and
 * evaluates event and channel calls in the page. Incoming, a message is parsed, checked against
 * the per-launch secret and the committed origin, and then either stored as cookies or dispatched
 * with a caller identity. Load and crash signals update the committed origin and the document
 * number, which both directions rely on. Until watch() has run and the app's document has
 * committed, outgoing scripts are dropped and calls count as foreign.
 */
#include "page_bridge.h"

#include <chrono>

#include <sodium.h>

#include "gobject_ptr.h"
#include "js_sources.h"

namespace shell::gtk {
namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// 32 random bytes become 64 hex digits, plus the closing NUL in a 65-byte buffer. Hex holds no
// space, so on_message can part the secret from the document key at the first one.
std::string random_secret() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// sodium_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// sides, so the lengths must match first.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The reserved command of the bootstrap script's cookie store.
constexpr std::string_view kCookieCommand = "__cookie";

// The page hands calls to the door, and the door answers, in DOM events of
// these types on the top-level window.
std::string call_event(const PageNames& names) { return names.global + ":call"; }
std::string answer_event(const PageNames& names) { return names.global + ":answer"; }

}  // namespace

// The secret is drawn once and stays fixed, so door_script and on_message agree on it. The three
// arguments are kept as references and must outlive the bridge.
PageBridge::PageBridge(const Context& context, Router& router, DocumentCookies& cookies)
    : ctx_(context), router_(router), cookies_(cookies), secret_(random_secret()) {}

std::string PageBridge::bootstrap_script(std::int64_t now) const {
  Json init = {{"origin", ctx_.app_origin},
               {"global", ctx_.names.global},
               {"callEvent", call_event(ctx_.names)},
               {"answerEvent", answer_event(ctx_.names)},
               {"config", ctx_.page_config},
               {"cookies", cookies_.seed(now)}};
  std::string src = kBootstrapJs;
  const std::string mark = "__SHELL_INIT__";
  // The last occurrence of the mark gives way to the JSON. The mark must be present: with npos as
  // the position, replace throws std::out_of_range.
  src.replace(src.rfind(mark), mark.size(), to_script_json(init));
  return src;
}

std::string PageBridge::door_script() const {
  Json init = {{"secret", secret_},
               {"origin", ctx_.app_origin},
               {"handler", ctx_.names.message_handler},
               {"callEvent", call_event(ctx_.names)},
               {"answerEvent", answer_event(ctx_.names)},
               {"maxMessageBytes", kMaxMessageBytes}};
  std::string src = kBridgeDoorJs;
  const std::string mark = "__SHELL_INIT__";
  src.replace(src.rfind(mark), mark.size(), to_script_json(init));
  return src;
}

void PageBridge::attach(WebKitUserContentManager* ucm) {
  std::string signal = "script-message-with-reply-received::" + ctx_.names.message_handler;
  // Connected before the handler is registered, so that no message arrives without a receiver. The
  // signal holds a bare pointer to the bridge, which must outlive the connection.
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(&PageBridge::on_message), this);
  // Only scripts of this world see the handler: the page's own world and
  // every frame of another origin have no window.webkit.messageHandlers entry.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, ctx_.names.message_handler.c_str(),
                                                                         world().c_str());
}

void PageBridge::watch(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(&PageBridge::on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&PageBridge::on_terminated), this);
}

void PageBridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  // Until the commit the previous document is still on screen, so earlier load stages must not
  // change the origin or the number.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<PageBridge*>(self_ptr);
  const char* uri = webkit_web_view_get_uri(view);
  self->committed_origin_ = uri ? origin_of(uri) : "";
  // Origin and number change before the callback runs, so whoever it notifies already sees the new
  // state: when document 3 is reloaded, the callback finds 4.
  ++self->document_;
  if (self->document_gone_) self->document_gone_();
}

void PageBridge::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self_ptr) {
  auto* self = static_cast<PageBridge*>(self_ptr);
  self->committed_origin_.clear();
  ++self->document_;
  if (self->document_gone_) self->document_gone_();
}

// The committed document is the app's, and (kept as a second line) the view
// does not have another origin's load pending either.
bool PageBridge::shows_app_document() const {
  if (!view_ || committed_origin_.empty() || committed_origin_ != ctx_.app_origin) return false;
  // During a pending navigation this can already be the address being loaded, while
  // committed_origin_ still names the old document.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && origin_of(uri) == ctx_.app_origin;
}

void PageBridge::evaluate(const std::string& script) {
  if (!shows_app_document()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void PageBridge::deliver_event(const std::string& event, const Json& payload) {
  const std::string api = "window[" + to_script_json(ctx_.names.global) + "]";
  evaluate(api + "&&" + api + ".__emit(" + to_script_json(event) + "," + to_script_json(payload) + ")");
}

void PageBridge::deliver_channel(std::uint64_t channel, const Json& message) {
  const std::string api = "window[" + to_script_json(ctx_.names.global) + "]";
  evaluate(api + "&&" + api + ".__channel(" + std::to_string(channel) + "," + to_script_json(message) + ")");
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self_ptr) {
  auto* self = static_cast<PageBridge*>(self_ptr);
  GPtr<JSCContext> js = GPtr<JSCContext>::ref(jsc_value_get_context(value));
  // The answer may come after this handler returns, so the reply is kept alive until the responder
  // has used it. The context is held too, since the answer string is created in it.
  webkit_script_message_reply_ref(reply);
  Responder responder([js = std::make_shared<GPtr<JSCContext>>(std::move(js)), reply](const Result<Json>& r) {
    std::string text = encode_answer(r);
    JSCValue* answer = jsc_value_new_string(js->get(), text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
  });

  Result<Request> request = Error::failed("bridge messages must be strings");
  if (jsc_value_is_string(value)) {
    // As bytes with their length: a C string would end at the first NUL,
    // and the parser must see (and refuse) the text the page sent.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    request = parse_request(std::string_view(data ? data : "", size));
  }
  if (!request) {
    responder.reject(request.error());
    return TRUE;
  }
  // "<secret> <document key>": the key tells which document sent the call.
  const std::string& head = request->secret;
  // Without a space the whole head is taken as the secret and the key is empty, which is enough to
  // make the call foreign. The head "ab12 k7" splits into "ab12" and "k7".
  const auto space = head.find(' ');
  const std::string secret = head.substr(0, space);
  const std::string key = space == std::string::npos ? std::string() : head.substr(space + 1);
  const bool ours = same_secret(secret, self->secret_) && !key.empty() && self->shows_app_document();
  Caller caller{self->ctx_.window.label, ours, ours ? self->document_keys_.document_of(key, self->document_) : self->document_};
  // A foreign caller using this command name is not served here but goes on to the router with
  // local_content false.
  if (request->cmd == kCookieCommand && caller.local_content) {
    // The changes one task of the page made, in one report.
    auto changes = request->args.find("changes");
    Status st = self->cookies_.store(changes == request->args.end() ? Json() : *changes, now_ms());
    if (!st) {
      log_line(self->ctx_.log_prefix, "could not store cookies: " + st.error().message);
      responder.reject(st.error());
    } else {
      responder.resolve(nullptr);
    }
    return TRUE;
  }
  self->router_.dispatch(caller, request->cmd, request->args, std::move(responder));
  // TRUE tells WebKit that the reply is given through the reference taken above, now or later.
  return TRUE;
}

}  // namespace shell::gtk
