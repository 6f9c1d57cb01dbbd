#pragma once
// Links of the application's own URL scheme, delivered to the page as the
// event "deep-link://new-url" (a list of URLs) and kept as the current links.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace shell {

class DeepLinks {
 public:
  static constexpr const char* kEvent = "deep-link://new-url";

  explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}

  // The arguments that are links of the scheme, in order.
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // Emits the event and replaces the current links (an empty list included).
  void deliver(const std::vector<std::string>& urls);
  // null before the first delivery.
  Json current() const;
  // Registers get_current; links among the start arguments are the first delivery.
  Plugin plugin(std::vector<std::string> start_args);

 private:
  std::string scheme_;
  Runtime* runtime_ = nullptr;
  mutable std::mutex lock_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace shell
