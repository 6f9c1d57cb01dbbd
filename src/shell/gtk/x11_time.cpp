#include "x11_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell::gtk {

guint32 server_time_now(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
  (void)window;
  return GDK_CURRENT_TIME;
}

}  // namespace shell::gtk
