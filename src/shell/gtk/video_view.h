#pragma once
// The picture of the native player: a widget beneath the web view (the
// window's GtkOverlay holds it as its main child) and, on request, a small
// window of its own that stays on top.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "../player_host.h"
#include "window_service.h"

namespace shell::gtk {

// `area` is the widget beneath `handle.view`; `opaque` the view's colour
// while no picture shows.
std::unique_ptr<PlayerView> make_video_view(WindowHandle& handle, GtkWidget* area, GdkRGBA opaque,
                                            std::string pip_title);

}  // namespace shell::gtk
