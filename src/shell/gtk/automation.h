#pragma once
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Lets WebKitWebDriver drive the app: the driver's session gets the app's
// name and version, and every browsing context it asks for is the main view
// (`view` is asked at that moment; the window may not exist before).
class Automation {
 public:
  Automation(std::string app_name, std::string app_version, std::function<WebKitWebView*()> view)
      : name_(std::move(app_name)), version_(std::move(app_version)), view_(std::move(view)) {}
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;
  void enable(WebKitWebContext* context);

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  std::string name_, version_;
  std::function<WebKitWebView*()> view_;
};

}  // namespace shell::gtk
