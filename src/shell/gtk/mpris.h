#pragma once
// The media panel of Linux desktops: an MPRIS 2 player on the session bus
// (GDBus), published while the page shows a player.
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

// A valid D-Bus name element and object path element made of `name`:
// [A-Za-z0-9_] kept, everything else '_', never empty, never a leading digit.
std::string bus_safe(const std::string& name);

}  // namespace shell::gtk
