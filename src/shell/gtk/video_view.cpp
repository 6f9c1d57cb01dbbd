/*
 * Draws video frames into a GTK widget with cairo and, on request, into a small separate window
 * kept above the others. A frame handed in is stored and a redraw queued; the draw handlers paint
 * it later, scaled to fit and centred. While a picture is wanted, the web view gets a transparent
 * background and forced compositing. In the other direction, resizing, minimizing and the small
 * window's opening or closing send the main widget's size to the owner's callback.
 */
#include "video_view.h"

#include <algorithm>
#include <string>

namespace shell::gtk {
namespace {

// Works in device pixels, so the scale factor is multiplied in here and divided out of cairo's
// scale below. A 1920x1080 frame in an 800x600 widget at factor 2 has 1600x1200 to fill: scale is
// min(0.83, 1.11), the picture 1600x900, x 0 and y 150.
void paint(cairo_t* cr, GtkWidget* widget, const VideoFrame& f) {
  int sf = gtk_widget_get_scale_factor(widget);
  double w = gtk_widget_get_allocated_width(widget) * sf, h = gtk_widget_get_allocated_height(widget) * sf;
  if (f.width <= 0 || f.height <= 0 || w <= 0 || h <= 0) return;
  // The surface borrows the frame's pixels without copying them, so they must stay readable until
  // it is destroyed at the end. It serves only as a source, hence the const_cast.
  cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(f.pixels), CAIRO_FORMAT_RGB24,
                                                           f.width, f.height, static_cast<int>(f.stride));
  double scale = std::min(w / f.width, h / f.height);
  double x = (w - f.width * scale) / 2, y = (h - f.height * scale) / 2;
  cairo_save(cr);
  cairo_scale(cr, 1.0 / sf, 1.0 / sf);
  // Bars only where the picture leaves room.
  if (x >= 1 || y >= 1) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  cairo_translate(cr, x, y);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, s, 0, 0);
  // Drawn at the widget's size the picture needs no filter.
  cairo_pattern_set_filter(cairo_get_source(cr), scale == 1.0 ? CAIRO_FILTER_FAST : CAIRO_FILTER_GOOD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

class VideoView final : public PlayerView {
 public:
  VideoView(WindowHandle& handle, GtkWidget* area, GdkRGBA opaque, std::string pip_title)
      : handle_(handle), area_(area), opaque_(opaque), pip_title_(std::move(pip_title)) {
    // Our own reference keeps the widget valid for the disconnects in the destructor, even if its
    // container has dropped it by then.
    g_object_ref(area_);
    draw_id_ = g_signal_connect(area_, "draw", G_CALLBACK(&VideoView::on_draw), this);
    size_id_ = g_signal_connect(area_, "size-allocate", G_CALLBACK(&VideoView::on_allocate), this);
    if (handle_.window) state_id_ = g_signal_connect(handle_.window, "window-state-event", G_CALLBACK(&VideoView::on_state), this);
    if (handle_.view) {
      WebKitSettings* s = webkit_web_view_get_settings(handle_.view);
      // Remembered before set_active first overrides it, to be put back on deactivation.
      policy_ = webkit_settings_get_hardware_acceleration_policy(s);
    }
  }
  ~VideoView() override {
    // First, while area_ is still held: closing an open window reports the size, so on_size can be
    // called once more from here.
    close_pip(false);
    g_signal_handler_disconnect(area_, draw_id_);
    g_signal_handler_disconnect(area_, size_id_);
    if (state_id_ && handle_.window) g_signal_handler_disconnect(handle_.window, state_id_);
    g_object_unref(area_);
  }

  void set_active(bool active) override {
    if (active == active_ || !handle_.view) return;
    active_ = active;
    // The page shows what lies beneath only with a transparent background
    // and with WebKit compositing; both go back when the picture goes, as
    // compositing costs on other pages over a software renderer.
    WebKitSettings* s = webkit_web_view_get_settings(handle_.view);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_settings_set_hardware_acceleration_policy(s, active ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : policy_);
    webkit_web_view_set_background_color(handle_.view, active ? &clear : &opaque_);
    gtk_widget_queue_draw(area_);
  }

  // Pixels are read later, in the draw handlers, so the memory behind the stored frame must last
  // until another call replaces it. Null leaves frame_ as it was, but has_frame_ stops it from
  // being drawn.
  void show(const VideoFrame* frame) override {
    has_frame_ = frame != nullptr;
    if (frame) frame_ = *frame;
    gtk_widget_queue_draw(area_);
    if (pip_area_) gtk_widget_queue_draw(pip_area_);
  }

  bool picture_in_picture_supported() const override { return true; }
  void tell_size() override { report_size(); }

  void set_picture_in_picture(bool enabled) override {
    if (!enabled) return close_pip(false);
    if (pip_) return;
    pip_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(pip_), pip_title_.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(pip_), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(pip_), 400, 225);
    gtk_window_set_resizable(GTK_WINDOW(pip_), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(pip_), FALSE);
    pip_area_ = gtk_drawing_area_new();
    gtk_widget_set_can_focus(pip_area_, TRUE);
    g_signal_connect(pip_area_, "draw", G_CALLBACK(&VideoView::on_pip_draw), this);
    gtk_container_add(GTK_CONTAINER(pip_), pip_area_);
    g_signal_connect(pip_, "delete-event", G_CALLBACK(&VideoView::on_pip_delete), this);
    g_signal_connect(pip_, "key-press-event", G_CALLBACK(&VideoView::on_pip_key), this);
    gtk_widget_show_all(pip_);
    gtk_window_present(GTK_WINDOW(pip_));
    report_size();
  }

 private:
  // Both pointers are cleared before the destroy, so handlers running during it, and report_size
  // after it, see no window. The owner hears of a close only when the user made it, not when it
  // asked for it itself.
  void close_pip(bool by_user) {
    if (!pip_) return;
    GtkWidget* w = pip_;
    pip_ = nullptr;
    pip_area_ = nullptr;
    gtk_widget_destroy(w);
    report_size();
    if (by_user && on_picture_in_picture_closed) on_picture_in_picture_closed();
  }

  // Device pixels of the main widget, even while the small window is open: 640x360 at factor 2
  // gives 1280x720.
  void report_size() {
    if (!on_size) return;
    int sf = gtk_widget_get_scale_factor(area_);
    int w = gtk_widget_get_allocated_width(area_) * sf, h = gtk_widget_get_allocated_height(area_) * sf;
    // Nothing is seen of a minimized window: the player draws nothing.
    if (iconified_ && !pip_) w = h = 0;
    on_size(std::max(0, w), std::max(0, h));
  }

  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<VideoView*>(self_ptr);
    if (self->active_ && self->has_frame_ && !self->pip_) paint(cr, widget, self->frame_);
    // FALSE lets the widget's own drawing follow, on top of the picture.
    return FALSE;
  }
  static gboolean on_pip_draw(GtkWidget* widget, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<VideoView*>(self_ptr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (self->active_ && self->has_frame_) paint(cr, widget, self->frame_);
    return TRUE;
  }
  static void on_allocate(GtkWidget*, GdkRectangle*, gpointer self_ptr) { static_cast<VideoView*>(self_ptr)->report_size(); }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self_ptr) {
    auto* self = static_cast<VideoView*>(self_ptr);
    bool iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // This event also comes for other state changes, such as focus or maximizing; only a flip of
    // the minimized state matters.
    if (iconified != self->iconified_) {
      self->iconified_ = iconified;
      self->report_size();
    }
    return FALSE;
  }
  static gboolean on_pip_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    static_cast<VideoView*>(self_ptr)->close_pip(true);
    // The window is already destroyed; TRUE keeps GTK's default handler from doing it again.
    return TRUE;
  }
  static gboolean on_pip_key(GtkWidget*, GdkEventKey* e, gpointer self_ptr) {
    if (e->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<VideoView*>(self_ptr)->close_pip(true);
    return TRUE;
  }

  WindowHandle& handle_;
  GtkWidget* area_;
  GdkRGBA opaque_;
  std::string pip_title_;
  gulong draw_id_ = 0, size_id_ = 0, state_id_ = 0;
  WebKitHardwareAccelerationPolicy policy_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  bool active_ = false, has_frame_ = false, iconified_ = false;
  VideoFrame frame_;
  // Non-null exactly while the small window is open; pip_area_ is its child and goes with it.
  GtkWidget* pip_ = nullptr;
  GtkWidget* pip_area_ = nullptr;
};

}  // namespace

// The view keeps a reference to `handle`, which must outlive it.
std::unique_ptr<PlayerView> make_video_view(WindowHandle& handle, GtkWidget* area, GdkRGBA opaque, std::string pip_title) {
  return std::make_unique<VideoView>(handle, area, opaque, std::move(pip_title));
}

}  // namespace shell::gtk
