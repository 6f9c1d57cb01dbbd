#include "navigation.h"

#include "app.h"

namespace shell {

NavigationVerdict main_frame_verdict(std::string_view url, std::string_view app_origin, bool user_click) {
  std::string origin = origin_of(url);
  if (!origin.empty() && origin == app_origin) return NavigationVerdict::Allow;
  return user_click ? NavigationVerdict::OpenOutside : NavigationVerdict::Refuse;
}

NavigationVerdict new_window_verdict(std::string_view url, std::string_view app_origin, bool user_gesture) {
  std::string origin = origin_of(url);
  // A second window of the app itself is never made; neither is a pop-up a
  // script opened on its own.
  if (!user_gesture || (!origin.empty() && origin == app_origin)) return NavigationVerdict::Refuse;
  return NavigationVerdict::OpenOutside;
}

bool CrashBudget::allow(std::int64_t now_ms) {
  if (count_ == 0 || now_ms - first_ms_ > window_ms_) {
    first_ms_ = now_ms;
    count_ = 0;
  }
  return ++count_ <= max_;
}

}  // namespace shell
