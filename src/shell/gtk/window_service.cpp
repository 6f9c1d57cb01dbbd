/*
 * Answers the commands that ask about or change the one window, its web view and its screen reader
 * messages, by turning each into GTK, GDK or ATK calls. A command arrives through the router,
 * passes one shared wrapper that checks the window still exists and is the one named, and then
 * runs against the shared WindowHandle. The router keeps references to that handle, so the handle
 * must outlive the registered commands. Dragging also depends on the press that the signal
 * handlers store in the handle, so watch_presses has to have been called before a drag can
 * succeed.
 */
#include "window_service.h"

#include <functional>

namespace shell::gtk {
namespace {

using Command = std::function<Result<Json>(WindowHandle&, const Args&)>;

// A widget has a GdkWindow only once it is realized. Before that the state is 0, so is_fullscreen
// and is_minimized both answer false.
GdkWindowState state_of(const WindowHandle& h) {
  GdkWindow* w = gtk_widget_get_window(h.window);
  return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

Json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
Json point_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// GDK measures monitors in logical pixels, and the result is in device pixels: a 1920 by 1080
// geometry at scale 2 is reported as 3840 by 2160. Positions are multiplied by the same monitor's
// factor. A null monitor becomes JSON null, so callers may pass on whatever GDK returned.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(geo.width * scale, geo.height * scale)},
          {"position", point_json(geo.x * scale, geo.y * scale)},
          {"workArea", {{"size", size_json(work.width * scale, work.height * scale)},
                        {"position", point_json(work.x * scale, work.y * scale)}}},
          {"scaleFactor", scale}};
}

// GDK returns null when no primary monitor is configured, and then the first one stands in. With
// no monitor at all this is still null, which monitor_json accepts.
GdkMonitor* primary_monitor(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : gdk_display_get_monitor(d, 0);
}

// The type is checked before the value is read, because reading a boolean from another JSON type
// throws. Success means only that the request was made: the window manager carries it out later,
// so is_fullscreen may still give the old answer right afterwards.
Result<Json> set_fullscreen(WindowHandle& h, const Args& a) {
  const Json* v = a.find("value");
  if (!v || !v->is_boolean()) return a.invalid("value", "a boolean");
  if (v->get<bool>())
    gtk_window_fullscreen(GTK_WINDOW(h.window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(h.window));
  return Json(nullptr);
}

Result<Json> toggle_maximize(WindowHandle& h, const Args&) {
  if (gtk_window_is_maximized(GTK_WINDOW(h.window)))
    gtk_window_unmaximize(GTK_WINDOW(h.window));
  else
    gtk_window_maximize(GTK_WINDOW(h.window));
  return Json(nullptr);
}

// The window manager takes over the move and needs the button, root position and time of the press
// that began it. These come from on_press. Without a held press the command fails.
Result<Json> start_dragging(WindowHandle& h, const Args&) {
  if (!h.press.valid) return Error::failed("no pointer press to move the window from");
  gtk_window_begin_move_drag(GTK_WINDOW(h.window), static_cast<gint>(h.press.button), h.press.x_root,
                             h.press.y_root, h.press.time);
  // One press starts one move. The window manager may take the pointer during the move, so
  // on_release cannot be relied on to clear the press.
  h.press.valid = false;
  return Json(nullptr);
}

// Messages for screen readers ("Найдено: 3", a network error). The web
// view's live regions reach no screen reader Debian 12 ships: Orca 43 hears
// none of WebKitGTK's. A notification of the window's accessible that shows
// itself is spoken. One label's accessible, kept with the window and never
// drawn, says each message: a widget's accessible has the states a screen
// reader looks for before it listens.
constexpr std::size_t kAnnounceMaxBytes = 1000;

Result<Json> announce(WindowHandle& h, const Args& a) {
  const Json* text = a.find("text");
  if (!text || !text->is_string()) return a.invalid("text", "a string");
  const auto& value = text->get_ref<const std::string&>();
  // The bound counts bytes, not letters: "Найдено: 3" takes 17, two for each Cyrillic letter.
  // Given an explicit length, g_utf8_validate also refuses a NUL byte, so c_str() below hands over
  // the whole text.
  if (value.empty() || value.size() > kAnnounceMaxBytes || !g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr))
    return a.invalid("text", "a text of 1 to 1000 bytes of UTF-8");
  auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(h.window), "velmora-announcer"));
  if (!label) {
    label = gtk_label_new(nullptr);
    // A new widget's reference is floating, and no container will take this one. Sinking it makes
    // the reference ours; the window's data then owns it and drops it along with the window.
    g_object_ref_sink(label);
    AtkObject* note = gtk_widget_get_accessible(label);
    atk_object_set_role(note, ATK_ROLE_NOTIFICATION);
    // The label is in no container, so its accessible gets no parent by itself. The link to the
    // window's accessible has to be made by hand.
    atk_object_set_parent(note, gtk_widget_get_accessible(h.window));
    g_object_set_data_full(G_OBJECT(h.window), "velmora-announcer", label, g_object_unref);
  }
  gtk_label_set_text(GTK_LABEL(label), value.c_str());
  // The text must be set first, so that a listener woken by this signal reads the new message. The
  // signal goes out on each call, even when the text is the same as before.
  atk_object_notify_state_change(gtk_widget_get_accessible(label), ATK_STATE_SHOWING, TRUE);
  return Json(nullptr);
}

// Records the press for start_dragging. Returning FALSE lets the event travel on, so the web view
// still handles the click.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* h = static_cast<WindowHandle*>(data);
  // A double click also delivers a GDK_2BUTTON_PRESS event, which the type check leaves out.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
    h->press = {true, event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  return FALSE;
}

// Once the primary button is up, the recorded press can no longer start a move.
gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<WindowHandle*>(data)->press.valid = false;
  return FALSE;
}

}  // namespace

void register_window_services(Router& router, WindowHandle& handle) {
  // Wraps a command with the checks common to all of them. The command is captured by value
  // because the router calls it long after this function has returned, while the handle is
  // captured by reference so that each call sees its current state.
  auto add = [&router, &handle](const char* service, const char* name, Command command) {
    router.add_service_command_sync(service, name, [&handle, command](const Args& a) -> Result<Json> {
      // This sees only a null pointer, so whoever destroys the window must also clear the field.
      if (!handle.window) return Error::failed("the window is gone");
      // Every window command may name its window; there is only the one.
      if (const Json* label = a.find("label"); label && !label->is_null()) {
        // A missing or null label means the only window. Any other type has to be refused here,
        // since get<std::string>() would throw on it.
        if (!label->is_string()) return a.invalid("label", "a string");
        if (label->get<std::string>() != handle.label)
          return Error::failed("window not found: " + label->get<std::string>());
      }
      return command(handle, a);
    });
  };
  // Turns a yes or no question into a window command without arguments. The lambda holds its own
  // copy of the function, as the parameter ends with this call.
  auto flag = [&add](const char* name, std::function<bool(WindowHandle&)> f) {
    add("window", name, [f](WindowHandle& h, const Args&) -> Result<Json> { return Json(f(h)); });
  };
  // The commands below capture this by value, since they outlive the local.
  auto win = [](WindowHandle& h) { return GTK_WINDOW(h.window); };
  add("a11y", "announce", announce);

  flag("is_closable", [win](WindowHandle& h) { return gtk_window_get_deletable(win(h)) != FALSE; });
  flag("is_decorated", [win](WindowHandle& h) { return gtk_window_get_decorated(win(h)) != FALSE; });
  flag("is_enabled", [](WindowHandle& h) { return gtk_widget_is_sensitive(h.window) != FALSE; });
  flag("is_focused", [win](WindowHandle& h) { return gtk_window_is_active(win(h)) != FALSE; });
  flag("is_fullscreen", [](WindowHandle& h) { return (state_of(h) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  // GTK keeps no separate flag for maximizing, so the answer follows whether the window can be
  // resized.
  flag("is_maximizable", [win](WindowHandle& h) { return gtk_window_get_resizable(win(h)) != FALSE; });
  flag("is_maximized", [win](WindowHandle& h) { return gtk_window_is_maximized(win(h)) != FALSE; });
  flag("is_minimizable", [](WindowHandle&) { return true; });
  flag("is_minimized", [](WindowHandle& h) { return (state_of(h) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  flag("is_resizable", [win](WindowHandle& h) { return gtk_window_get_resizable(win(h)) != FALSE; });
  flag("is_visible", [](WindowHandle& h) { return gtk_widget_is_visible(h.window) != FALSE; });

  add("window", "title", [win](WindowHandle& h, const Args&) -> Result<Json> {
    // The title is null until one is set, and an empty text is returned then.
    const char* t = gtk_window_get_title(win(h));
    return Json(t ? t : "");
  });
  add("window", "scale_factor", [](WindowHandle& h, const Args&) -> Result<Json> {
    return Json(gtk_widget_get_scale_factor(h.window));
  });
  add("window", "theme", [](WindowHandle&, const Args&) -> Result<Json> {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    // Either sign is enough: the application's preference for a dark variant, or a theme name such
    // as "Adwaita-dark". The name is a copy made by g_object_get, so it is freed once this test is
    // done.
    bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return Json(is_dark ? "dark" : "light");
  });
  // GTK gives logical pixels: a window of 800 by 600 at scale 2 is answered as 1600 by 1200.
  add("window", "inner_size", [win](WindowHandle& h, const Args&) -> Result<Json> {
    int w = 0, ht = 0, s = gtk_widget_get_scale_factor(h.window);
    gtk_window_get_size(win(h), &w, &ht);
    return size_json(w * s, ht * s);
  });
  // The frame extents include the window manager's borders and title bar, where it draws them.
  // Before the window is realized the rectangle stays zero and so does the answer.
  add("window", "outer_size", [](WindowHandle& h, const Args&) -> Result<Json> {
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(h.window)) gdk_window_get_frame_extents(w, &r);
    int s = gtk_widget_get_scale_factor(h.window);
    return size_json(r.width * s, r.height * s);
  });
  add("window", "inner_position", [](WindowHandle& h, const Args&) -> Result<Json> {
    int x = 0, y = 0, s = gtk_widget_get_scale_factor(h.window);
    if (GdkWindow* w = gtk_widget_get_window(h.window)) gdk_window_get_origin(w, &x, &y);
    return point_json(x * s, y * s);
  });
  add("window", "outer_position", [](WindowHandle& h, const Args&) -> Result<Json> {
    GdkRectangle r{};
    if (GdkWindow* w = gtk_widget_get_window(h.window)) gdk_window_get_frame_extents(w, &r);
    int s = gtk_widget_get_scale_factor(h.window);
    return point_json(r.x * s, r.y * s);
  });
  add("window", "get_all_windows", [](WindowHandle& h, const Args&) -> Result<Json> { return Json::array({h.label}); });
  add("window", "available_monitors", [](WindowHandle& h, const Args&) -> Result<Json> {
    GdkDisplay* d = gtk_widget_get_display(h.window);
    Json out = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return out;
  });
  // An unrealized window lies on no monitor yet, so the primary one is given instead.
  add("window", "current_monitor", [](WindowHandle& h, const Args&) -> Result<Json> {
    GdkWindow* w = gtk_widget_get_window(h.window);
    GdkDisplay* d = gtk_widget_get_display(h.window);
    return monitor_json(w ? gdk_display_get_monitor_at_window(d, w) : primary_monitor(d));
  });
  add("window", "primary_monitor", [](WindowHandle& h, const Args&) -> Result<Json> {
    return monitor_json(primary_monitor(gtk_widget_get_display(h.window)));
  });
  // Both values must be numbers before they are converted. A fraction is cut off, so 12.9 looks up
  // pixel 12. For a point outside all monitors GDK picks a nearby one.
  add("window", "monitor_from_point", [](WindowHandle& h, const Args& a) -> Result<Json> {
    const Json* x = a.find("x");
    const Json* y = a.find("y");
    if (!x || !x->is_number()) return a.invalid("x", "a number");
    if (!y || !y->is_number()) return a.invalid("y", "a number");
    return monitor_json(gdk_display_get_monitor_at_point(gtk_widget_get_display(h.window), x->get<int>(), y->get<int>()));
  });
  // A seat may have no pointer, and then the position is 0, 0.
  add("window", "cursor_position", [](WindowHandle& h, const Args&) -> Result<Json> {
    GdkDisplay* d = gtk_widget_get_display(h.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return point_json(x, y);
  });

  // This asks for the close as the title bar's button would, so a delete-event handler can still
  // prevent it. The answer does not mean that the window is gone.
  add("window", "close", [win](WindowHandle& h, const Args&) -> Result<Json> {
    gtk_window_close(win(h));
    return Json(nullptr);
  });
  add("window", "minimize", [win](WindowHandle& h, const Args&) -> Result<Json> {
    gtk_window_iconify(win(h));
    return Json(nullptr);
  });
  add("window", "unmaximize", [win](WindowHandle& h, const Args&) -> Result<Json> {
    gtk_window_unmaximize(win(h));
    return Json(nullptr);
  });
  add("window", "toggle_maximize", toggle_maximize);
  add("window", "internal_toggle_maximize", toggle_maximize);
  add("window", "set_fullscreen", set_fullscreen);
  add("window", "start_dragging", start_dragging);

  add("webview", "get_all_webviews", [](WindowHandle& h, const Args&) -> Result<Json> {
    return Json::array({{{"label", h.label}, {"windowLabel", h.label}}});
  });
  add("webview", "webview_position", [](WindowHandle&, const Args&) -> Result<Json> { return point_json(0, 0); });
  add("webview", "webview_size", [](WindowHandle& h, const Args&) -> Result<Json> {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(h.view), &a);
    int s = gtk_widget_get_scale_factor(h.window);
    return size_json(a.width * s, a.height * s);
  });
  add("webview", "internal_toggle_devtools", [](WindowHandle&, const Args&) -> Result<Json> {
    return Error::failed("developer tools are not enabled in this build");
  });
}

// The view must already be set in the handle. GTK runs these handlers before the widget's own, so
// a press is recorded by the time the page reacts to it and asks for a drag. The handle's address
// is the signal data, so it must stay valid as long as the view can emit.
void watch_presses(WindowHandle& handle) {
  g_signal_connect(handle.view, "button-press-event", G_CALLBACK(on_press), &handle);
  g_signal_connect(handle.view, "button-release-event", G_CALLBACK(on_release), &handle);
}

}  // namespace shell::gtk
