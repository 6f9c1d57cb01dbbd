/*
 * Announces the app to WebKit's automation: `enable` allows it on the context, and each session
 * that starts is given the app's identity and a handler that returns the view. Both signals carry
 * `this` as a raw pointer, so the object must outlive them.
 */
#include "automation.h"

#include <cstdio>

namespace shell::gtk {

void Automation::enable(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&Automation::on_started), this);
}

void Automation::on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<Automation*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->name_.c_str());
  // Parts that `sscanf` cannot read stay 0: "1.4" gives 1.4.0, and "2.0.1-beta" gives 2.0.1.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->version_.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Automation::on_create_web_view), self);
}

// The driver asks for a browsing context: there is only ever the main one.
WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) {
  return static_cast<Automation*>(self_ptr)->view_();
}

}  // namespace shell::gtk
