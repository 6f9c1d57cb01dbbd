#include "navigation_guard.h"

#include <utility>

#include "../app.h"
#include "mpris.h"

namespace shell::gtk {
namespace {

std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

// Between a decision and the start of its load there is only an exchange of
// messages with the web process; on a loaded machine well under this.
constexpr gint64 kDecisionToStartUs = 2'000'000;

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was terminated";
  }
  return "ended";
}

}  // namespace

NavigationGuard::NavigationGuard(std::string app_origin, std::string start_url, std::string log_prefix,
                                 OpenOutside open)
    : app_origin_(std::move(app_origin)),
      start_url_(std::move(start_url)),
      log_prefix_(std::move(log_prefix)),
      open_(std::move(open)) {}

NavigationGuard::~NavigationGuard() {
  if (reload_source_) g_source_remove(reload_source_);
}

void NavigationGuard::watch(WebKitWebView* view) {
  view_ = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(&NavigationGuard::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&NavigationGuard::on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(&NavigationGuard::on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&NavigationGuard::on_terminated), this);
  g_signal_connect(view, "create", G_CALLBACK(&NavigationGuard::on_create), this);
}

// window.open asks for a view to put the new page in: there is none.
GtkWidget* NavigationGuard::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  self->follow(new_window_verdict(url, self->app_origin_, webkit_navigation_action_is_user_gesture(action)), url,
               "a new window");
  return nullptr;
}

// Only the origin goes to the log: an address can carry tokens.
void NavigationGuard::refuse(const std::string& url, const char* what) {
  std::string origin = origin_of(url);
  log_line(log_prefix_, std::string("refused ") + what + " to " + (origin.empty() ? "a non-web address" : origin));
}

void NavigationGuard::follow(NavigationVerdict verdict, const std::string& url, const char* what) {
  if (verdict == NavigationVerdict::OpenOutside && open_)
    open_(url);
  else if (verdict != NavigationVerdict::Allow)
    refuse(url, what);
}

gboolean NavigationGuard::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      self->last_uri_ = uri ? uri : "";
      self->last_at_us_ = g_get_monotonic_time();
      self->last_by_click_ = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                             webkit_navigation_action_is_user_gesture(action);
      return FALSE;  // frames may show other origins; the top level is checked at its response
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string url = uri ? uri : "";
      webkit_policy_decision_ignore(decision);
      self->follow(new_window_verdict(url, self->app_origin_, webkit_navigation_action_is_user_gesture(action)), url,
                   "a new window");
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Only here does WebKit say a load is the top-level document's. It is
      // stopped before anything of it renders; the app document stays.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string url = uri ? uri : "";
      bool by_click = self->last_by_click_ && url == self->last_uri_;
      NavigationVerdict verdict = main_frame_verdict(url, self->app_origin_, by_click);
      if (verdict == NavigationVerdict::Allow) return FALSE;
      webkit_policy_decision_ignore(decision);
      self->last_uri_.clear();
      self->follow(verdict, url, "a navigation");
      return TRUE;
    }
  }
  return FALSE;
}

void NavigationGuard::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  if (event == WEBKIT_LOAD_STARTED) {
    // A top-level load starts right after its decision. A user's click
    // elsewhere goes out now, not after a response that may never come
    // (an unreachable site) and would make the address load twice.
    // A frame's click long ago (frames' loads never start here) must not
    // send a later top-level load out.
    bool recent = g_get_monotonic_time() - self->last_at_us_ < kDecisionToStartUs;
    if (self->last_by_click_ && recent &&
        main_frame_verdict(self->last_uri_, self->app_origin_, true) == NavigationVerdict::OpenOutside) {
      std::string url = std::exchange(self->last_uri_, std::string());
      self->last_by_click_ = false;
      webkit_web_view_stop_loading(view);
      self->follow(NavigationVerdict::OpenOutside, url, "a navigation");
    }
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  if (origin_of(url) == self->app_origin_) return;
  // Nothing above should let this happen; if it does, the app comes back.
  self->refuse(url, "a document");
  webkit_web_view_load_uri(view, self->start_url_.c_str());
}

// No error page in place of the app for a load that was refused or failed
// elsewhere; the app document stays.
gboolean NavigationGuard::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  return uri && origin_of(uri) != self->app_origin_ ? TRUE : FALSE;
}

void NavigationGuard::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  if (!self->crashes_.allow(monotonic_ms())) {
    log_line(self->log_prefix_, std::string("the web process ") + termination_reason(reason) +
                                    " again; not loading the app once more");
    return;
  }
  log_line(self->log_prefix_, std::string("the web process ") + termination_reason(reason) + "; loading the app again");
  // Out of the signal: WebKit is still tearing the old process down.
  if (!self->reload_source_) self->reload_source_ = g_idle_add(&NavigationGuard::reload_app, self);
}

gboolean NavigationGuard::reload_app(gpointer self_ptr) {
  auto* self = static_cast<NavigationGuard*>(self_ptr);
  self->reload_source_ = 0;
  self->last_uri_.clear();
  self->last_by_click_ = false;
  // A new web process starts here.
  WebProcessesWithoutSessionBus no_bus;
  if (self->view_) webkit_web_view_load_uri(self->view_, self->start_url_.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace shell::gtk
