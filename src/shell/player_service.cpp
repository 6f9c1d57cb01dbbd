/*
 * Registers the page's "player" commands and turns them into calls on one PlayerHost, held in a
 * State object that the handlers share. The first handler that calls State::get() builds the view
 * and the host. Commands that take arguments check them before asking whether the call comes from
 * the current document, so bad input gets an error either way, while a valid but stale call is
 * answered with null and changes nothing. Events from the host go back the other way, through
 * Runtime::emit as kPlayerEvent.
 */
#include "player_service.h"

namespace shell {

Plugin player_plugin(PlayerOptions options, std::function<std::unique_ptr<PlayerView>()> make_view) {
  // The host gets a raw pointer to the view, so view is declared first and destroyed last. The
  // host's callback holds a raw this, which is why State lives behind a shared_ptr and is never
  // copied or moved.
  struct State {
    PlayerOptions options;
    std::function<std::unique_ptr<PlayerView>()> make_view;
    std::unique_ptr<PlayerView> view;
    std::unique_ptr<PlayerHost> host;
    Runtime* runtime = nullptr;
    PlayerHost& get() {
      if (!host) {
        // Without a factory the view stays null and the host is built with a null view.
        if (make_view) view = make_view();
        host = std::make_unique<PlayerHost>(options, view.get(), [this](const Json& payload) {
          if (runtime) runtime->emit(kPlayerEvent, payload);
        });
      }
      return *host;
    }
  };
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->make_view = std::move(make_view);
  return {"player", [state](Router& router, Runtime& runtime) {
            state->runtime = &runtime;
            // A reloaded or crashed page plays nothing any more.
            runtime.on_document_gone([weak = std::weak_ptr<State>(state)] {
              // The weak pointer keeps this callback from prolonging State's life. It tests host
              // rather than calling get(), so a page going away never builds a player just to stop
              // it.
              if (auto s = weak.lock(); s && s->host) s->host->stop();
            });
            router.add_service_command("player", "available", [state](const Args&, Responder r) {
              state->get().available([r](const Json& answer) { r.resolve(answer); });
            });
            router.add_service_command_sync("player", "load", [state](const Args& a) -> Result<Json> {
              auto req = parse_load_request(a.json());
              if (!req) return req.error();
              // A stale load gets null in place of a load number, and no host is built for it.
              if (!a.from_current_document()) return Json(nullptr);
              return Json{{"load", state->get().load(*req)}};
            });
            // The handler checks its arguments with a null host and acts
            // with the real one only for the document on screen.
            using LoadHandler = std::function<Result<Json>(PlayerHost*, std::uint64_t, const Json&)>;
            // Wraps a handler with the load number check. A seek to -1 from a stale document still
            // returns the handler's error, because the handler runs with a null host first.
            // Handlers must therefore check arguments before touching p, and test p before using
            // it. The name is kept as a pointer, so pass string literals.
            auto with_load = [&router, state](const char* name, LoadHandler h) {
              router.add_service_command_sync("player", name, [state, h, name](const Args& a) -> Result<Json> {
                auto load = parse_load_number(a.json(), name);
                if (!load) return load.error();
                if (!a.from_current_document()) {
                  if (auto checked = h(nullptr, *load, a.json()); !checked) return checked;
                  return Json(nullptr);
                }
                return h(&state->get(), *load, a.json());
              });
            };
            with_load("play", [](PlayerHost* p, std::uint64_t n, const Json&) -> Result<Json> {
              if (p) p->play(n);
              return Json(nullptr);
            });
            with_load("pause", [](PlayerHost* p, std::uint64_t n, const Json&) -> Result<Json> {
              if (p) p->pause(n);
              return Json(nullptr);
            });
            with_load("seek", [](PlayerHost* p, std::uint64_t n, const Json& j) -> Result<Json> {
              auto position = parse_bounded_number(j, "position", 0, kMaxPlayerSeconds, "seek");
              if (!position) return position.error();
              if (p) p->seek(n, *position);
              return Json(nullptr);
            });
            with_load("select_variant", [](PlayerHost* p, std::uint64_t n, const Json& j) -> Result<Json> {
              // A null variant is valid and arrives as an empty optional, which is passed on to
              // the host; a missing key is an error.
              auto variant = parse_variant(j);
              if (!variant) return variant.error();
              if (p) p->select_variant(n, *variant);
              return Json(nullptr);
            });
            router.add_service_command_sync("player", "set_volume", [state](const Args& a) -> Result<Json> {
              auto v = parse_bounded_number(a.json(), "volume", 0, 1, "set_volume");
              if (!v) return v.error();
              if (a.from_current_document()) state->get().set_volume(*v);
              return Json(nullptr);
            });
            router.add_service_command_sync("player", "set_speed", [state](const Args& a) -> Result<Json> {
              auto v = parse_bounded_number(a.json(), "speed", kMinPlayerSpeed, kMaxPlayerSpeed, "set_speed");
              if (!v) return v.error();
              if (a.from_current_document()) state->get().set_speed(*v);
              return Json(nullptr);
            });
            router.add_service_command_sync("player", "stop", [state](const Args& a) -> Result<Json> {
              // With no host there is nothing to stop, so this does not create one.
              if (a.from_current_document() && state->host) state->host->stop();
              return Json(nullptr);
            });
            router.add_service_command_sync("player", "set_picture_in_picture", [state](const Args& a) -> Result<Json> {
              const Json* e = a.find("enabled");
              if (!e || !e->is_boolean()) return a.invalid("enabled", "true or false");
              if (a.from_current_document()) state->get().set_picture_in_picture(e->get<bool>());
              return Json(nullptr);
            });
          }};
}

}  // namespace shell
