#include "x11_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

guint32 server_time_now(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (window && GDK_IS_X11_WINDOW(window)) {
    // The answer comes as a property change on this window: without that
    // event selected the call would wait for ever.
    gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) | GDK_PROPERTY_CHANGE_MASK));
    return gdk_x11_get_server_time(window);
  }
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace shell::gtk
