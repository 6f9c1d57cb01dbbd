#pragma once
#include <gtk/gtk.h>

namespace shell::gtk {

// The display server's time now, for requests that no input event of this
// app dates (X11; GDK_CURRENT_TIME elsewhere or without a window). Kept
// apart: X11's headers define names such as None and Status.
guint32 server_time_now(GdkWindow* window);

}  // namespace shell::gtk
