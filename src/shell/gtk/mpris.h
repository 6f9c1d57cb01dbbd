#pragma once
// The media panel of Linux desktops: an MPRIS 2 player on the session bus
// (GDBus), published while the page shows a player.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "../media_controls.h"

namespace shell::gtk {

struct MprisIdentity {
  std::string player;         // the bus name's last part: org.mpris.MediaPlayer2.<player>
  std::string identity;       // the name panels show
  std::string desktop_entry;  // the .desktop file's name without its suffix
  std::string log_prefix;
};

std::unique_ptr<MediaPanel> make_mpris_panel(MprisIdentity id, MediaCommandSink commands, std::function<void()> raise);

// WebKitGTK's web process publishes an MPRIS player of its own for a page's
// video (its media session manager, on the session bus named in the
// environment it started with): a second entry beside the app's own in the
// desktop's media panel, left behind as "Stopped" when the video goes. WebKit
// starts its helper processes with this process's environment, so while one
// may start (the view is made, the app loaded or loaded again) the session
// bus address reads "disabled:": they find no bus, while this process keeps
// its connection (held for the scope, so nothing here asks the environment
// meanwhile). The web process needs the bus for nothing else here: WebKit
// hands it the accessibility bus's address itself (in its sandbox, that of
// a filtering proxy).
class WebProcessesWithoutSessionBus {
 public:
  WebProcessesWithoutSessionBus();
  ~WebProcessesWithoutSessionBus();
  WebProcessesWithoutSessionBus(const WebProcessesWithoutSessionBus&) = delete;
  WebProcessesWithoutSessionBus& operator=(const WebProcessesWithoutSessionBus&) = delete;

  // Once, before any thread starts: a bus found only by its place in
  // $XDG_RUNTIME_DIR gets its address written out, so that the scope above
  // only ever replaces the variable's value and never adds it (adding can
  // move the environment under another thread's getenv).
  static void name_the_bus();

 private:
  GDBusConnection* bus_ = nullptr;
  std::string address_;
  bool hidden_ = false;
};

// A valid D-Bus name element and object path element made of `name`:
// [A-Za-z0-9_] kept, everything else '_', never empty, never a leading digit.
std::string bus_safe(const std::string& name);

}  // namespace shell::gtk
