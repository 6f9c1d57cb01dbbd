#include "main_window.h"

#include <vector>

#include "../fs.h"

namespace shell::gtk {
namespace {

// Edges a few pixels deep: enough to hit, too thin to cover the page's own
// controls; corners longer, as they are the harder target.
constexpr int kEdgeDepth = 5;
constexpr int kCornerLength = 16;
// Moves and resizes come in bursts; the file is written once they settle.
constexpr guint kSaveDelayMs = 500;
// How long a close waits for the page (its last save to the service). A
// page that never answers, a dead web process or a silent service hold the
// window no longer than this.
constexpr guint kCloseGraceMs = 1000;

GdkWindowEdge gdk_edge(Edge e) {
  switch (e) {
    case Edge::North: return GDK_WINDOW_EDGE_NORTH;
    case Edge::South: return GDK_WINDOW_EDGE_SOUTH;
    case Edge::East: return GDK_WINDOW_EDGE_EAST;
    case Edge::West: return GDK_WINDOW_EDGE_WEST;
    case Edge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case Edge::SouthEast:
    case Edge::None: break;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

std::vector<Rect> work_areas(GdkDisplay* display, std::size_t& primary) {
  std::vector<Rect> out;
  primary = 0;
  GdkMonitor* main = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    if (m == main) primary = out.size();
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

}  // namespace

MainWindow::MainWindow(const WindowSpec& spec, std::string log_prefix, WindowHandle& handle)
    : spec_(spec), log_prefix_(std::move(log_prefix)), handle_(handle) {}

MainWindow::~MainWindow() {
  if (save_source_) g_source_remove(save_source_);
  if (close_source_) g_source_remove(close_source_);
}

WebKitWebView* MainWindow::create(const ViewOptions& o, void (*on_destroy)(GtkWidget*, gpointer), gpointer data) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  handle_.window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec_.title.c_str());
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), spec_.decorated);
  gtk_window_set_resizable(GTK_WINDOW(window), spec_.resizable);
  set_icon(o.icon_png);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
  g_signal_connect(window, "delete-event", G_CALLBACK(&MainWindow::on_close_request), this);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE,
      "enable-write-console-messages-to-stdout", o.console_to_stdout, nullptr);
  // Set before the view exists: its first page already draws in this mode.
  if (o.acceleration != AccelerationPolicy::Default)
    webkit_settings_set_hardware_acceleration_policy(settings, o.acceleration == AccelerationPolicy::Never
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // The player starts its video as soon as it has a source; WebKitGTK's
  // default lets only silent media start without a click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", o.context, "user-content-manager",
                                            o.content, "settings", settings, "website-policies", policies,
                                            "is-controlled-by-automation", o.automation, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  handle_.view = view;
  GdkRGBA background{};
  if (!spec_.background.empty() && gdk_rgba_parse(&background, spec_.background.c_str()))
    webkit_web_view_set_background_color(view, &background);
  if (o.video_beneath) {
    // The picture lies beneath the page, which shows it where it is
    // transparent (see the player's view).
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GtkWidget* overlay = gtk_overlay_new();
    video_area_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay), video_area_);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }
  watch_edges();
  watch_presses(handle_);
  place();
  remember_changes();
  return view;
}

void MainWindow::show() {
  gtk_widget_show_all(handle_.window);
  gtk_widget_grab_focus(GTK_WIDGET(handle_.view));
  gtk_window_present(GTK_WINDOW(handle_.window));
}

void MainWindow::set_icon(std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(handle_.window), icon);
  }
  g_object_unref(loader);
}

void MainWindow::place() {
  std::optional<WindowState> saved;
  if (!spec_.state_file.empty())
    if (auto text = read_file(spec_.state_file, kWindowStateMaxBytes)) saved = parse_window_state(*text);
  std::size_t primary = 0;
  std::vector<Rect> areas = work_areas(gtk_widget_get_display(handle_.window), primary);
  state_ = place_window(saved, areas, primary, {spec_.width, spec_.height}, {spec_.min_width, spec_.min_height});
  GtkWindow* w = GTK_WINDOW(handle_.window);
  gtk_window_set_default_size(w, state_.bounds.width, state_.bounds.height);
  gtk_window_move(w, state_.bounds.x, state_.bounds.y);
  if (state_.maximized) gtk_window_maximize(w);
}

void MainWindow::remember_changes() {
  if (spec_.state_file.empty()) return;
  g_signal_connect(handle_.window, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
  g_signal_connect(handle_.window, "window-state-event", G_CALLBACK(&MainWindow::on_state), this);
  g_signal_connect(handle_.window, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
}

gboolean MainWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // Only the normal frame is kept: a maximized or fullscreen one says
  // nothing about where the window goes back to.
  if (!self->state_.maximized && !self->fullscreen_) {
    Rect r{};
    gtk_window_get_position(GTK_WINDOW(widget), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(widget), &r.width, &r.height);
    if (r != self->state_.bounds) {
      self->state_.bounds = r;
      self->schedule_save();
    }
  }
  return FALSE;
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Fullscreen (the player) is not a state to start in; keep what was under it.
  if (!self->fullscreen_ && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
    bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (maximized != self->state_.maximized) {
      self->state_.maximized = maximized;
      self->schedule_save();
    }
  }
  if (self->edges_active() == false) self->set_edge_cursor(Edge::None);
  return FALSE;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<MainWindow*>(self_ptr)->flush();
  return FALSE;
}

gboolean MainWindow::on_close_request(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->close_source_) {
    // The page's own close (or a second one by the user): done waiting.
    gtk_widget_destroy(widget);
    return TRUE;
  }
  if (!self->ask_close_ || !self->ask_close_()) return FALSE;
  // Gone from the screen at once; the page finishes in the background.
  gtk_widget_hide(widget);
  self->close_source_ = g_timeout_add(kCloseGraceMs, &MainWindow::on_close_grace_over, self);
  return TRUE;
}

gboolean MainWindow::on_close_grace_over(gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->close_source_ = 0;
  if (self->handle_.window) gtk_widget_destroy(self->handle_.window);
  return G_SOURCE_REMOVE;
}

void MainWindow::flush() {
  if (!save_source_) return;
  g_source_remove(save_source_);
  save_source_ = 0;
  save();
}

void MainWindow::schedule_save() {
  if (save_source_) g_source_remove(save_source_);
  save_source_ = g_timeout_add(kSaveDelayMs, &MainWindow::on_save_timer, this);
}

gboolean MainWindow::on_save_timer(gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->save_source_ = 0;
  self->save();
  return G_SOURCE_REMOVE;
}

void MainWindow::save() {
  Status st = write_file_atomic(spec_.state_file, window_state_json(state_));
  if (!st) log_line(log_prefix_, "could not keep the window's place: " + st.error().message);
}

bool MainWindow::edges_active() const {
  return !spec_.decorated && spec_.resizable && !state_.maximized && !fullscreen_;
}

void MainWindow::watch_edges() {
  if (spec_.decorated || !spec_.resizable) return;
  GtkWidget* view = GTK_WIDGET(handle_.view);
  gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
  // Connected before WebKit's own handlers run: a press on an edge resizes
  // and never reaches the page.
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(&MainWindow::on_motion), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&MainWindow::on_press), this);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(&MainWindow::on_leave), this);
}

void MainWindow::set_edge_cursor(Edge edge) {
  GdkWindow* w = handle_.view ? gtk_widget_get_window(GTK_WIDGET(handle_.view)) : nullptr;
  if (!w) return;
  if (edge == Edge::None) {
    if (cursor_edge_ != Edge::None) gdk_window_set_cursor(w, nullptr);
    cursor_edge_ = Edge::None;
    return;
  }
  auto& cursor = cursors_[static_cast<std::size_t>(edge)];
  if (!cursor) cursor = GPtr<GdkCursor>(gdk_cursor_new_from_name(gdk_window_get_display(w), edge_cursor_name(edge)));
  // WebKit sets the page's cursor on the same window, sometimes late: put
  // the edge's back whenever another one is shown.
  if (cursor && gdk_window_get_cursor(w) != cursor.get()) gdk_window_set_cursor(w, cursor.get());
  cursor_edge_ = edge;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  Edge edge = Edge::None;
  if (self->edges_active())
    edge = resize_edge(static_cast<int>(event->x), static_cast<int>(event->y), gtk_widget_get_allocated_width(widget),
                       gtk_widget_get_allocated_height(widget), kEdgeDepth, kCornerLength);
  self->set_edge_cursor(edge);
  return edge != Edge::None;  // on an edge the page does not see the pointer
}

gboolean MainWindow::on_press(GtkWidget* widget, GdkEventButton* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY || !self->edges_active()) return FALSE;
  Edge edge = resize_edge(static_cast<int>(event->x), static_cast<int>(event->y), gtk_widget_get_allocated_width(widget),
                          gtk_widget_get_allocated_height(widget), kEdgeDepth, kCornerLength);
  if (edge == Edge::None) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(self->handle_.window), gdk_edge(edge), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean MainWindow::on_leave(GtkWidget*, GdkEventCrossing*, gpointer self_ptr) {
  static_cast<MainWindow*>(self_ptr)->set_edge_cursor(Edge::None);
  return FALSE;
}

}  // namespace shell::gtk
