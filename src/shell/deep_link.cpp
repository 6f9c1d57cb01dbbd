/*
 * Filters one URL scheme's links out of argument lists, stores the latest list under a lock and
 * emits it as an event. Plugin init stores the runtime before it looks at the start arguments, so
 * links found there are emitted as well as kept.
 */
#include "deep_link.h"

#include <cctype>

namespace shell {

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    // The length test comes first so that the index of the colon is in range.
    if (a.size() <= scheme_.size() || a[scheme_.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < scheme_.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(a[i])) == std::tolower(static_cast<unsigned char>(scheme_[i]));
    if (same) out.push_back(a);
  }
  return out;
}

void DeepLinks::deliver(const std::vector<std::string>& urls) {
  if (runtime_) runtime_->emit(kEvent, urls);
  std::lock_guard g(lock_);
  current_ = urls;
}

Json DeepLinks::current() const {
  std::lock_guard g(lock_);
  return current_ ? Json(*current_) : Json(nullptr);
}

Plugin DeepLinks::plugin(std::vector<std::string> start_args) {
  return {"deep-link", [this, start_args = std::move(start_args)](Router& router, Runtime& runtime) {
            runtime_ = &runtime;
            // The command captures this object, which must outlive the router's use of it.
            router.add_service_command_sync("deep-link", "get_current",
                                            [this](const Args&) -> Result<Json> { return current(); });
            if (auto links = links_in(start_args); !links.empty()) deliver(links);
          }};
}

}  // namespace shell
