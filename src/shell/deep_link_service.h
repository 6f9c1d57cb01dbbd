#pragma once
// The deep-link service: links of the application's own URL scheme, kept as
// the current links and delivered to the page as the event
// "deep-link://new-url" (a list of URLs).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace shell {

// Whether `arg` is a link of `scheme` (starts with "scheme:"),
// the scheme compared without regard to ASCII case.
bool is_scheme_link(std::string_view arg, std::string_view scheme);

class DeepLinks {
 public:
  static constexpr const char* kEvent = "deep-link://new-url";

  explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}

  const std::string& scheme() const { return scheme_; }
  // The arguments that are links of the scheme, in order.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // Replaces the current links (an empty list included) and emits the event
  // once the service runs; before that the links are only kept.
  void deliver(const std::vector<std::string>& urls);
  // null before the first delivery.
  Json current() const;
  // Registers get_current. Links among the start arguments become the
  // current links without an event: no page listens yet, and the page asks
  // for them with get_current once it does.
  Plugin plugin(std::vector<std::string> start_args);

 private:
  std::string scheme_;
  Runtime* runtime_ = nullptr;
  mutable std::mutex lock_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace shell
