/*
 * Puts the player on the desktop's session bus as an MPRIS media player and sends the commands
 * that panels give back to the program. show() stores the latest session and connects to the bus
 * on its first call; once connected, the panel registers its objects, then takes a bus name. From
 * then on, later sessions go out as change signals, while property reads are answered from the
 * stored session. Incoming calls are checked against what that session allows before they reach
 * the command sink. Apart from this, a scoped object replaces the session bus address in the
 * environment for its lifetime, so that processes started meanwhile inherit a useless one.
 */
#include "mpris.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>

#include "gobject_ptr.h"

namespace shell::gtk {

namespace {

// The MPRIS standard fixes this path and both interface names. Panels find players by bus names
// that begin with the root interface's name, which own() therefore uses as its prefix.
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// Only what the player offers: no track list, loop or shuffle; rate and
// volume are shown, not set from outside.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// MPRIS counts time in whole microseconds, the session in seconds: 1.5 becomes 1500000. Rounding
// avoids losing a microsecond when the product falls just below a whole number.
std::int64_t micros(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e6)); }

const char* status_name(PlaybackStatus s) {
  switch (s) {
    case PlaybackStatus::Playing: return "Playing";
    case PlaybackStatus::Paused: return "Paused";
    case PlaybackStatus::Stopped: return "Stopped";
  }
  // Reached only by a value outside the enumeration; the switch has no default.
  return "Stopped";
}

// Parsed on the first call and kept for the life of the process, so the interface descriptions
// taken from it stay valid for every registration.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// GLib's callbacks get a raw pointer to this object, so it must stay at one address, and its
// destructor has to end the pending connect, the name and the registrations.
class MprisPanel final : public MediaPanel {
 public:
  // track_root_ is built from the member id_, since the parameter has been moved from by then; id_
  // must therefore stay declared before track_root_. A player called "my-app" gives
  // "/my_app/track/".
  MprisPanel(MprisIdentity id, MediaCommandSink commands, std::function<void()> raise)
      : id_(std::move(id)), commands_(std::move(commands)), raise_(std::move(raise)),
        track_root_("/" + bus_safe(id_.player) + "/track/") {}

  ~MprisPanel() override {
    // A connect still under way then finishes as cancelled, and on_bus leaves the destroyed object
    // untouched. Without any show() there is no cancellable, which GLib accepts.
    g_cancellable_cancel(cancel_.get());
    unpublish();
  }

  void show(const MediaSession& s, bool jump) override {
    // The old session is copied before it is overwritten, as announce() needs both to find the
    // differences. It is needed only when panels have already been able to read it.
    std::optional<MediaSession> before = published_ ? std::optional<MediaSession>(session_) : std::nullopt;
    // Each change of track gets a new serial and so a new object path, which lets SetPosition
    // recognise a request meant for an earlier item. The zero test gives the first session serial
    // 1 even if its track equals the default one.
    if (s.track != session_.track || track_serial_ == 0) ++track_serial_;
    session_ = s;
    reported_ = std::chrono::steady_clock::now();
    wanted_ = true;
    // The session is stored in every state. While connecting, on_bus publishes the newest one
    // later; without a bus nothing more happens.
    switch (bus_) {
      case Bus::Unknown: return connect();
      case Bus::Connecting:
      case Bus::Absent: return;
      case Bus::Ready: break;
    }
    // A fresh publication needs no change signal, because panels read all properties when the name
    // appears.
    if (!published_) return publish();
    announce(*before);
    if (jump) {
      g_dbus_connection_emit_signal(conn_.get(), nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                    g_variant_new("(x)", micros(position())), nullptr);
    }
  }

  // Clearing wanted_ also stops a connection that arrives later from publishing. The connection
  // and the session stay, so the next show() can publish at once.
  void hide() override {
    wanted_ = false;
    unpublish();
  }

 private:
  // Moves from Unknown to Connecting, then to Ready or Absent. Both ends are final: after a failed
  // connect, no later show() tries again.
  enum class Bus { Unknown, Connecting, Ready, Absent };

  // Panels may ask at any moment, so the position is worked out from the last report and the time
  // since then, on a clock that ignores changes of the system time.
  double position() const { return position_after(session_, std::chrono::steady_clock::now() - reported_); }
  std::string track_path() const { return track_root_ + std::to_string(track_serial_); }

  void connect() {
    bus_ = Bus::Connecting;
    cancel_ = GPtr<GCancellable>(g_cancellable_new());
    g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), &MprisPanel::on_bus, this);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
    GError* error = nullptr;
    GDBusConnection* conn = g_bus_get_finish(result, &error);
    if (!conn) {
      // Cancelling means the destructor has run, so self_ptr may be used only after this test.
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled) {
        auto* self = static_cast<MprisPanel*>(self_ptr);
        self->bus_ = Bus::Absent;
        log_line(self->id_.log_prefix, std::string("media controls are off: no session bus (") +
                                           (error ? error->message : "unknown") + ")");
      }
      g_clear_error(&error);
      return;
    }
    auto* self = static_cast<MprisPanel*>(self_ptr);
    self->conn_ = GPtr<GDBusConnection>(conn);
    self->bus_ = Bus::Ready;
    // hide() may have been called while the connection was being made.
    if (self->wanted_) self->publish();
  }

  void publish() {
    // One table serves both interfaces, as their method and property names do not overlap. It has
    // no setter because every property is declared read-only.
    static const GDBusInterfaceVTable vtable = {&MprisPanel::on_method, &MprisPanel::on_get, nullptr, {}};
    GError* error = nullptr;
    root_id_ = g_dbus_connection_register_object(conn_.get(), kObjectPath,
                                                 g_dbus_node_info_lookup_interface(node_info(), kRootInterface),
                                                 &vtable, this, nullptr, &error);
    // Tried only after the first registration succeeded, so that error is still empty when it is
    // passed again.
    if (root_id_ != 0)
      player_id_ = g_dbus_connection_register_object(conn_.get(), kObjectPath,
                                                     g_dbus_node_info_lookup_interface(node_info(), kPlayerInterface),
                                                     &vtable, this, nullptr, &error);
    // A half-registered player is taken back whole. published_ stays false, so the next show()
    // tries again.
    if (root_id_ == 0 || player_id_ == 0) {
      log_line(id_.log_prefix, std::string("media controls: ") + (error ? error->message : "cannot register"));
      g_clear_error(&error);
      unpublish();
      return;
    }
    // Set before the name is requested, as on_lost ignores calls while nothing is published. The
    // objects are registered before the name too, so a panel that sees the name finds them there.
    published_ = true;
    own(false);
  }

  // The plain name first; when another copy holds it, the name with this
  // process's id, so both stay reachable.
  void own(bool instance) {
    owning_instance_ = instance;
    std::string name = std::string(kRootInterface) + "." + bus_safe(id_.player);
    if (instance) name += ".instance" + std::to_string(getpid());
    owned_name_ = name;
    // Without queueing, a name held by another process is reported to on_lost at once instead of
    // being waited for.
    owner_id_ = g_bus_own_name_on_connection(conn_.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             &MprisPanel::on_acquired, &MprisPanel::on_lost, this, nullptr);
  }

  static void on_acquired(GDBusConnection*, const gchar* name, gpointer self_ptr) {
    auto* self = static_cast<MprisPanel*>(self_ptr);
    log_line(self->id_.log_prefix, std::string("media controls on the session bus as ") + name);
  }

  static void on_lost(GDBusConnection* conn, const gchar* name, gpointer self_ptr) {
    auto* self = static_cast<MprisPanel*>(self_ptr);
    // Ignores a loss that arrives after the name was given up.
    if (!self->published_ || self->owner_id_ == 0) return;
    // A live connection means that the plain name is taken, so the instance name is tried once,
    // such as "org.mpris.MediaPlayer2.my_app.instance4242" for process 4242. A null connection
    // means the bus itself is gone, and another name would not help.
    if (conn && !self->owning_instance_) {
      // The old request is released first, because own() overwrites owner_id_.
      g_bus_unown_name(self->owner_id_);
      self->owner_id_ = 0;
      self->own(true);
      return;
    }
    log_line(self->id_.log_prefix, std::string("media controls: lost the name ") + name);
  }

  // Can be called in any state, also twice or after a half-done publish(): an id of zero means
  // there is nothing to release. The name goes first, so that panels stop seeing the player before
  // its objects disappear.
  void unpublish() {
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    owner_id_ = 0;
    if (conn_ && player_id_ != 0) g_dbus_connection_unregister_object(conn_.get(), player_id_);
    if (conn_ && root_id_ != 0) g_dbus_connection_unregister_object(conn_.get(), root_id_);
    player_id_ = root_id_ = 0;
    published_ = false;
  }

  // Empty texts and an unknown length are left out rather than sent as empty values; the track id
  // is present in every case. The result is a floating reference, which the caller's builder or
  // GLib takes over.
  GVariant* metadata() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_path().c_str()));
    if (!session_.title.empty()) g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(session_.title.c_str()));
    if (!session_.artist.empty()) {
      const gchar* artists[] = {session_.artist.c_str(), nullptr};
      g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
    }
    if (!session_.art_url.empty())
      g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(session_.art_url.c_str()));
    if (session_.length > 0) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(micros(session_.length)));
    return g_variant_builder_end(&b);
  }

  GVariant* property(const std::string& name) const {
    const MediaSession& s = session_;
    if (name == "CanQuit") return g_variant_new_boolean(FALSE);
    if (name == "CanRaise") return g_variant_new_boolean(raise_ != nullptr);
    if (name == "HasTrackList") return g_variant_new_boolean(FALSE);
    if (name == "Identity") return g_variant_new_string(id_.identity.c_str());
    if (name == "DesktopEntry") return g_variant_new_string(id_.desktop_entry.c_str());
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    if (name == "PlaybackStatus") return g_variant_new_string(status_name(s.status));
    if (name == "Rate") return g_variant_new_double(s.rate);
    // The limits widen to include the current rate: at 0.1 the minimum is 0.1, and at 3 the
    // maximum is 3.
    if (name == "MinimumRate") return g_variant_new_double(std::min(s.rate, 0.25));
    if (name == "MaximumRate") return g_variant_new_double(std::max(s.rate, 2.0));
    if (name == "Metadata") return metadata();
    if (name == "Volume") return g_variant_new_double(s.volume);
    if (name == "Position") return g_variant_new_int64(micros(position()));
    if (name == "CanGoNext") return g_variant_new_boolean(s.can_go_next);
    if (name == "CanGoPrevious") return g_variant_new_boolean(s.can_go_previous);
    if (name == "CanPlay") return g_variant_new_boolean(s.can_play);
    if (name == "CanPause") return g_variant_new_boolean(s.can_pause);
    if (name == "CanSeek") return g_variant_new_boolean(s.can_seek);
    if (name == "CanControl") return g_variant_new_boolean(TRUE);
    return nullptr;
  }

  // PropertiesChanged with every shown property whose value moved (the
  // position never: panels ask for it, and Seeked tells of jumps).
  void announce(const MediaSession& before) {
    // session_ must already hold the new values, since property() reads them from there. Only the
    // player interface is announced; the root interface's values stay the same for the life of the
    // panel.
    const MediaSession& s = session_;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    auto add = [&](const char* name, bool differs) {
      if (!differs) return;
      g_variant_builder_add(&changed, "{sv}", name, property(name));
      any = true;
    };
    add("PlaybackStatus", before.status != s.status);
    add("Rate", before.rate != s.rate);
    add("Volume", before.volume != s.volume);
    // Metadata travels as one value, so a change in any part sends it whole. The track counts by
    // itself, because a new item may have the same title but has another track id.
    add("Metadata", before.track != s.track || before.title != s.title || before.artist != s.artist ||
                        before.art_url != s.art_url || before.length != s.length);
    add("CanGoNext", before.can_go_next != s.can_go_next);
    add("CanGoPrevious", before.can_go_previous != s.can_go_previous);
    add("CanPlay", before.can_play != s.can_play);
    add("CanPause", before.can_pause != s.can_pause);
    add("CanSeek", before.can_seek != s.can_seek);
    if (!any) {
      // An unused builder has to be freed here; otherwise the signal below consumes it.
      g_variant_builder_clear(&changed);
      return;
    }
    // The null stands for the empty list of invalidated properties, as each changed one is sent
    // with its value.
    g_dbus_connection_emit_signal(conn_.get(), nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
  }

  void command(MediaAction action, double position = 0) {
    if (commands_) commands_(MediaCommand{action, position});
  }

  // A command the session does not allow is dropped without an error, and the caller still gets
  // the normal empty reply from on_method.
  void call(const std::string& method, GVariant* params) {
    const MediaSession& s = session_;
    if (method == "Raise") {
      if (raise_) raise_();
    } else if (method == "Play") {
      if (s.can_play) command(MediaAction::Play);
    } else if (method == "Pause") {
      if (s.can_pause) command(MediaAction::Pause);
    } else if (method == "PlayPause") {
      if (s.can_pause || s.can_play) command(MediaAction::PlayPause);
    } else if (method == "Stop") {
      if (s.can_pause) command(MediaAction::Stop);
    } else if (method == "Next") {
      if (s.can_go_next) command(MediaAction::Next);
    } else if (method == "Previous") {
      if (s.can_go_previous) command(MediaAction::Previous);
    } else if (method == "Seek") {
      gint64 offset = 0;
      g_variant_get(params, "(x)", &offset);
      // Seek is relative and is held within the item: from 10 s, an offset of -15000000 gives 0;
      // from 195 s of 200, an offset of 10000000 gives 200. With an unknown length there is no
      // upper limit.
      double to = std::max(0.0, position() + static_cast<double>(offset) / 1e6);
      if (session_.length > 0) to = std::min(to, session_.length);
      if (s.can_seek) command(MediaAction::Seek, to);
    } else if (method == "SetPosition") {
      const gchar* track = nullptr;
      gint64 at = 0;
      // The & borrows the track's text from params, so it is not freed and is valid only during
      // this call.
      g_variant_get(params, "(&ox)", &track, &at);
      double to = static_cast<double>(at) / 1e6;
      // A position for an item no longer shown, or off its length, is dropped.
      if (s.can_seek && track == track_path() && at >= 0 && (s.length <= 0 || to <= s.length))
        command(MediaAction::Seek, to);
    }
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<MprisPanel*>(self_ptr);
    if (g_strcmp0(method, "OpenUri") == 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "this player opens no addresses");
      return;
    }
    // Quit: CanQuit is false, so it does nothing.
    if (self->published_) self->call(method, params);
    // Each call is answered exactly once: here with an empty result, or above with the OpenUri
    // error.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer self_ptr) {
    GVariant* v = static_cast<MprisPanel*>(self_ptr)->property(name);
    // GLib requires an error to be set whenever a getter returns null.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  MprisIdentity id_;
  MediaCommandSink commands_;
  std::function<void()> raise_;
  std::string track_root_;
  Bus bus_ = Bus::Unknown;
  GPtr<GCancellable> cancel_;
  GPtr<GDBusConnection> conn_;
  guint root_id_ = 0, player_id_ = 0, owner_id_ = 0;
  // wanted_ records what the caller asked for, published_ whether the objects are on the bus; they
  // differ while connecting or after a failed registration.
  bool published_ = false, wanted_ = false, owning_instance_ = false;
  std::string owned_name_;
  MediaSession session_;
  // Zero until the first show(); it is not reset by hide(), so paths are not reused for other
  // items.
  std::uint64_t track_serial_ = 0;
  std::chrono::steady_clock::time_point reported_;
};

}  // namespace

// Makes one element that is valid both in a bus name and in an object path: "my-player 2" becomes
// "my_player_2", "4k" becomes "_4k" and an empty name "_". It works by bytes, so a letter of two
// bytes in UTF-8 becomes two underscores.
std::string bus_safe(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

std::unique_ptr<MediaPanel> make_mpris_panel(MprisIdentity id, MediaCommandSink commands, std::function<void()> raise) {
  return std::make_unique<MprisPanel>(std::move(id), std::move(commands), std::move(raise));
}

constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";

WebProcessesWithoutSessionBus::WebProcessesWithoutSessionBus() {
  const char* address = g_getenv(kBusVariable);
  if (!address || !*address) return;  // no bus to hide, or one this process cannot name either
  // Hidden also when it cannot be reached: WebKit's sandbox would lend the
  // web process a proxy of it, and a bus in a folder that does not exist
  // ends the whole program there.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Copied before the variable is changed, as the pointer from g_getenv may not survive that. The
  // connection was opened earlier still, while the real address was in place; holding it lets
  // later requests in this process share it.
  address_ = address;
  hidden_ = true;
  // Replaced rather than removed: with no variable at all, GLib would look for the bus in the
  // runtime directory. Child processes copy the environment when they start, so this object must
  // live until they have.
  g_setenv(kBusVariable, "disabled:", TRUE);
}

WebProcessesWithoutSessionBus::~WebProcessesWithoutSessionBus() {
  // Nothing was changed or opened when there was no address to hide.
  if (!hidden_) return;
  g_setenv(kBusVariable, address_.c_str(), TRUE);
  if (bus_) g_object_unref(bus_);
}

// Gives the variable a value when the bus is known only by its usual socket, for example
// "unix:path=/run/user/1000/bus". It has to run before an object of this class is made, because
// the constructor hides nothing when the variable is empty.
void WebProcessesWithoutSessionBus::name_the_bus() {
  if (const char* address = g_getenv(kBusVariable); address && *address) return;
  // GLib's own second place to look, before X11's autolaunch.
  g_autofree gchar* path = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
  GStatBuf st;
  if (g_stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // Characters with a meaning in D-Bus addresses must be escaped; a space in the path becomes %20.
  g_autofree gchar* escaped = g_dbus_address_escape_value(path);
  std::string value = std::string("unix:path=") + escaped;
  g_setenv(kBusVariable, value.c_str(), TRUE);
}

}  // namespace shell::gtk
