#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../app.h"
#include "../window_state.h"
#include "gobject_ptr.h"
#include "window_service.h"

namespace shell::gtk {

struct ViewOptions {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool automation = false;
  bool console_to_stdout = false;
  std::span<const std::uint8_t> icon_png;
  AccelerationPolicy acceleration = AccelerationPolicy::Default;
  // A widget beneath the view for the native player's picture: the window
  // gets the screen's RGBA visual (it cannot change once shown).
  bool video_beneath = false;
};

// The main window and its web view: placed where it was left last time,
// dark before the page paints, and, without decorations, resizable from
// its edges.
class MainWindow {
 public:
  MainWindow(const WindowSpec& spec, std::string log_prefix, WindowHandle& handle);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  // Creates the window and its view; `on_destroy` runs when the window goes.
  WebKitWebView* create(const ViewOptions& options, void (*on_destroy)(GtkWidget*, gpointer), gpointer data);
  void show();
  // The widget beneath the view (null without video_beneath).
  GtkWidget* video_area() const { return video_area_; }
  // Writes a pending change of place now (the loop is ending).
  void flush();
  // A close first calls `ask` (which tells the page), hides the window and
  // waits for the page to close again, or for kCloseGraceMs, whichever comes
  // first. `ask` returns false when there is no page to wait for.
  void ask_before_close(std::function<bool()> ask) { ask_close_ = std::move(ask); }

 private:
  void place();
  void set_icon(std::span<const std::uint8_t> png);
  void watch_edges();
  void remember_changes();
  void schedule_save();
  void save();
  bool edges_active() const;
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_leave(GtkWidget*, GdkEventCrossing*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_save_timer(gpointer self);
  static gboolean on_close_request(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_close_grace_over(gpointer self);
  void set_edge_cursor(Edge edge);

  const WindowSpec& spec_;
  std::string log_prefix_;
  WindowHandle& handle_;
  WindowState state_;  // the normal frame and whether it is maximized
  bool fullscreen_ = false;
  Edge cursor_edge_ = Edge::None;
  std::array<GPtr<GdkCursor>, 9> cursors_;  // by Edge, made on first use
  guint save_source_ = 0;
  std::function<bool()> ask_close_;
  guint close_source_ = 0;  // set while the page has its grace
  GtkWidget* video_area_ = nullptr;
};

}  // namespace shell::gtk
