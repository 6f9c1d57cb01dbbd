#pragma once
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "../navigation.h"

namespace shell::gtk {

// Keeps the app in its window. A top-level navigation to another origin (a
// dropped URL, a script, a link the page's interception missed) is stopped;
// if it was the user's click on a link, the address goes to the opener,
// which applies the app's own rules for outside addresses. New-window
// requests are never a window here: a user's goes to the opener, a script's
// is dropped. When the web process dies, the app document is loaded again.
class NavigationGuard {
 public:
  using OpenOutside = std::function<void(const std::string& url)>;
  NavigationGuard(std::string app_origin, std::string start_url, std::string log_prefix, OpenOutside open);
  NavigationGuard(const NavigationGuard&) = delete;
  NavigationGuard& operator=(const NavigationGuard&) = delete;
  ~NavigationGuard();

  void watch(WebKitWebView* view);
  void forget_view() { view_ = nullptr; }

 private:
  void refuse(const std::string& url, const char* what);
  void follow(NavigationVerdict verdict, const std::string& url, const char* what);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean reload_app(gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);

  std::string app_origin_, start_url_, log_prefix_;
  OpenOutside open_;
  WebKitWebView* view_ = nullptr;
  // The last navigation WebKit asked about. Navigation decisions do not say
  // which frame they are for: the top-level load that starts next, and the
  // top-level response, are matched to it.
  std::string last_uri_;
  bool last_by_click_ = false;
  gint64 last_at_us_ = 0;
  CrashBudget crashes_{5, 60'000};
  guint reload_source_ = 0;
};

}  // namespace shell::gtk
