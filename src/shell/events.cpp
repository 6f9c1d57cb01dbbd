/*
 * Registers the four event commands on the router. Subscribing and unsubscribing only check that
 * an event name is given, while both emit commands share one function that passes the event to the
 * runtime.
 */
#include "events.h"

namespace shell {

namespace {
Result<Json> emit_from(const Args& a, Runtime& runtime, bool targeted) {
  if (targeted) {
    // The target is checked before the event name, so a call for another target succeeds even
    // without a name.
    auto target = a.string("target");
    if (!target) return target.error();
    // One window exists; an event for any other target has no one to reach.
    if (*target != "main") return Json(nullptr);
  }
  auto event = a.string("event");
  if (!event) return event.error();
  const Json* payload = a.find("payload");
  // A missing payload is emitted as null.
  runtime.emit(*event, payload ? *payload : Json(nullptr));
  return Json(nullptr);
}
}  // namespace

Plugin event_plugin() {
  return {"event", [](Router& router, Runtime& runtime) {
            auto ack = [](const Args& a) -> Result<Json> {
              auto event = a.string("event");
              if (!event) return event.error();
              return Json(nullptr);
            };
            router.add_service_command_sync("event", "listen", ack);
            router.add_service_command_sync("event", "unlisten", ack);
            // The runtime is held by reference and must outlive the registered commands.
            router.add_service_command_sync("event", "emit", [&runtime](const Args& a) { return emit_from(a, runtime, false); });
            router.add_service_command_sync("event", "emit_to", [&runtime](const Args& a) { return emit_from(a, runtime, true); });
          }};
}

}  // namespace shell
