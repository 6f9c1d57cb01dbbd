#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "../bridge.h"

namespace shell::gtk {

// The one window and its web view, as the window and webview services see them.
struct WindowHandle {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last primary-button press in the web view: a window move must start
  // from the press that is still held.
  struct Press {
    bool valid = false;
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;
};

void register_window_services(Router& router, WindowHandle& handle);
// Starts recording presses once the web view exists.
void watch_presses(WindowHandle& handle);

}  // namespace shell::gtk
