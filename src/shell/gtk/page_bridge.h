#pragma once
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "../app.h"
#include "../cookie_jar.h"

namespace shell::gtk {

// The app document's end of the command bridge. The message handler lives in
// a script world of its own, where only the door script runs, injected into
// the app's top-level document alone; the page reaches it through DOM events
// that frames of other origins cannot dispatch there. A message counts as the
// app's only with the per-launch secret the door holds, from a view whose
// committed document is of the app's origin. Events and channel frames go to
// that document only: they can carry tokens (sign-in links), and a foreign
// document still on screen while a navigation is pending must never receive
// them.
class PageBridge final : public PageSink {
 public:
  PageBridge(const Context& context, Router& router, DocumentCookies& cookies);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The page's bootstrap script (its bridge object, with the jar's cookies)
  // and the door script of the bridge's own world, with this launch's secret.
  std::string bootstrap_script(std::int64_t now_ms) const;
  std::string door_script() const;
  // The script world of the message handler and the door script.
  const std::string& world() const { return ctx_.names.message_handler; }
  void attach(WebKitUserContentManager* ucm);
  void watch(WebKitWebView* view);
  void forget_view() { view_ = nullptr; committed_origin_.clear(); }
  // Called after every commit and crash, once the document has moved on.
  void set_document_gone(std::function<void()> fn) { document_gone_ = std::move(fn); }

  void deliver_event(const std::string& event, const Json& payload) override;
  void deliver_channel(std::uint64_t channel, const Json& message) override;
  std::uint64_t document() const override { return document_; }

 private:
  bool shows_app_document() const;
  void evaluate(const std::string& script);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  const Context& ctx_;
  Router& router_;
  DocumentCookies& cookies_;
  std::string secret_;
  WebKitWebView* view_ = nullptr;
  std::string committed_origin_;  // of the document on screen; "" before the first commit and after a crash
  std::uint64_t document_ = 0;    // moves on with every commit and crash
  DocumentKeys document_keys_;
  std::function<void()> document_gone_;
};

}  // namespace shell::gtk
