/*
 * Matches and keeps links of one scheme, with the lock guarding only the kept list. A delivery
 * stores first and emits second, so a listener that asks for the current links finds the new ones.
 */
#include "deep_link_service.h"

#include <cctype>

namespace shell {

bool is_scheme_link(std::string_view arg, std::string_view scheme) {
  if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const std::string& a : args)
    if (is_scheme_link(a, scheme_)) out.push_back(a);
  return out;
}

void DeepLinks::deliver(const std::vector<std::string>& urls) {
  {
    // The lock ends with this block: emitting under it would deadlock if a listener called
    // current() on the same thread.
    std::lock_guard g(lock_);
    current_ = urls;
  }
  if (runtime_) runtime_->emit(kEvent, urls);
}

Json DeepLinks::current() const {
  std::lock_guard g(lock_);
  return current_ ? Json(*current_) : Json(nullptr);
}

Plugin DeepLinks::plugin(std::vector<std::string> start_args) {
  return {"deep-link", [this, start_args = std::move(start_args)](Router& router, Runtime& runtime) {
            router.add_service_command_sync("deep-link", "get_current",
                                            [this](const Args&) -> Result<Json> { return current(); });
            // The runtime is still unset here, so this delivery only stores the links.
            if (auto links = links_in(start_args); !links.empty()) deliver(links);
            runtime_ = &runtime;
          }};
}

}  // namespace shell
