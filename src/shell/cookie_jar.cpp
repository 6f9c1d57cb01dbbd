#include "cookie_jar.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fs.h"

namespace shell {

void CookieJar::load(std::int64_t now_ms) {
  cookies_.clear();
  auto text = read_file(file_);
  if (!text) return;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return;
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("value") ||
        !c["value"].is_string() || !c.contains("expires") || !c["expires"].is_number_integer())
      continue;
    Cookie k{c["name"].get<std::string>(), c["value"].get<std::string>(), c["expires"].get<std::int64_t>()};
    if (*k.expires_ms > now_ms) cookies_.push_back(std::move(k));
  }
}

Status CookieJar::set(const Cookie& cookie, std::int64_t now_ms) {
  auto it = std::find_if(cookies_.begin(), cookies_.end(),
                         [&](const Cookie& c) { return c.name == cookie.name; });
  bool was_stored = it != cookies_.end() && it->expires_ms.has_value();
  bool expired = cookie.expires_ms && *cookie.expires_ms <= now_ms;
  if (expired) {
    if (it != cookies_.end()) cookies_.erase(it);
  } else if (it != cookies_.end()) {
    *it = cookie;
  } else {
    cookies_.push_back(cookie);
  }
  bool is_stored = !expired && cookie.expires_ms.has_value();
  return was_stored || is_stored ? save() : ok_status();
}

std::vector<Cookie> CookieJar::live(std::int64_t now_ms) const {
  std::vector<Cookie> out;
  for (const Cookie& c : cookies_)
    if (!c.expires_ms || *c.expires_ms > now_ms) out.push_back(c);
  return out;
}

Status CookieJar::save() const {
  auto j = nlohmann::json::array();
  for (const Cookie& c : cookies_)
    if (c.expires_ms) j.push_back({{"name", c.name}, {"value", c.value}, {"expires", *c.expires_ms}});
  // Session tokens live here: owner-only.
  return write_file_atomic(file_, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace shell
