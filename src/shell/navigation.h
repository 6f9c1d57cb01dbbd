#pragma once
// What the top-level view may show. The app's window only ever shows the
// app's own origin: anything else would run outside content with the app's
// window and, worse, replace the app for the rest of the run.
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

enum class NavigationVerdict {
  Allow,        // load it in the view
  OpenOutside,  // hand it to the opener (which applies its own address rules)
  Refuse,       // drop it and keep the current document
};

// A navigation of the top-level document. `user_click` is a link the user
// clicked (not a script, a drop or a redirect).
NavigationVerdict main_frame_verdict(std::string_view url, std::string_view app_origin, bool user_click);
// A request for a new window (target=_blank without the link interception,
// window.open). There is only one window, so it never opens here.
NavigationVerdict new_window_verdict(std::string_view url, std::string_view app_origin, bool user_gesture);

// Reloads after web-process crashes, with a bound: a document that kills
// its process at every load must not spin the machine forever.
class CrashBudget {
 public:
  CrashBudget(int max_restarts, std::int64_t window_ms) : max_(max_restarts), window_ms_(window_ms) {}
  // True when the app document may be loaded again after a crash at now_ms.
  bool allow(std::int64_t now_ms);

 private:
  int max_;
  std::int64_t window_ms_;
  std::int64_t first_ms_ = 0;
  int count_ = 0;
};

}  // namespace shell
