#include "cookie_jar.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "fs.h"

namespace shell {

Result<Cookie> cookie_from_page(const nlohmann::json& j, std::int64_t now_ms) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("value") ||
      !j["value"].is_string())
    return Error::failed("malformed cookie");
  Cookie c{j["name"].get<std::string>(), j["value"].get<std::string>(), std::nullopt};
  const auto expires = j.find("expires");
  if (expires == j.end() || expires->is_null()) return c;
  const std::int64_t latest = now_ms + kMaxCookieLifetimeMs;
  // Compared as doubles first: converting an out-of-range double to an
  // integer is undefined, and a huge max-age gives one.
  double ms = 0;
  if (expires->is_number_unsigned())
    ms = static_cast<double>(expires->get<std::uint64_t>());
  else if (expires->is_number_integer())
    ms = static_cast<double>(expires->get<std::int64_t>());
  else if (expires->is_number_float())
    ms = expires->get<double>();
  else
    return Error::failed("malformed cookie expiry");
  if (!std::isfinite(ms)) return Error::failed("malformed cookie expiry");
  if (ms >= static_cast<double>(latest))
    c.expires_ms = latest;
  else if (ms <= 0)
    c.expires_ms = 0;
  else
    c.expires_ms = static_cast<std::int64_t>(ms);
  return c;
}

void CookieJar::load(std::int64_t now_ms) {
  cookies_.clear();
  auto text = read_file(file_, kCookieFileMaxBytes);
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
  std::vector<Cookie> next = cookies_;
  auto it = std::find_if(next.begin(), next.end(), [&](const Cookie& c) { return c.name == cookie.name; });
  bool was_stored = it != next.end() && it->expires_ms.has_value();
  bool expired = cookie.expires_ms && *cookie.expires_ms <= now_ms;
  if (expired) {
    if (it != next.end()) next.erase(it);
  } else if (it != next.end()) {
    *it = cookie;
  } else {
    next.push_back(cookie);
  }
  bool is_stored = !expired && cookie.expires_ms.has_value();
  if (!was_stored && !is_stored) {
    cookies_ = std::move(next);
    return ok_status();
  }
  std::string text = serialize(next);
  if (text.size() > kCookieFileMaxBytes)
    return Error::failed("cookies beyond " + std::to_string(kCookieFileMaxBytes) + " bytes are not kept");
  cookies_ = std::move(next);
  // Session tokens live here: owner-only.
  return write_file_atomic(file_, text);
}

std::vector<Cookie> CookieJar::live(std::int64_t now_ms) const {
  std::vector<Cookie> out;
  for (const Cookie& c : cookies_)
    if (!c.expires_ms || *c.expires_ms > now_ms) out.push_back(c);
  return out;
}

std::string CookieJar::serialize(const std::vector<Cookie>& cookies) {
  auto j = nlohmann::json::array();
  for (const Cookie& c : cookies)
    if (c.expires_ms) j.push_back({{"name", c.name}, {"value", c.value}, {"expires", *c.expires_ms}});
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DocumentCookies::DocumentCookies(std::string file, std::int64_t now_ms, std::function<void()> changed)
    : jar_(std::move(file)), changed_(std::move(changed)) {
  jar_.load(now_ms);
}

nlohmann::json DocumentCookies::seed(std::int64_t now_ms) const {
  auto cookies = nlohmann::json::array();
  for (const Cookie& c : jar_.live(now_ms))
    cookies.push_back({{"name", c.name},
                       {"value", c.value},
                       {"expires", c.expires_ms ? nlohmann::json(*c.expires_ms) : nlohmann::json(nullptr)}});
  return cookies;
}

Status DocumentCookies::store(const nlohmann::json& reported, std::int64_t now_ms) {
  Result<Cookie> c = cookie_from_page(reported, now_ms);
  if (!c) return c.error();
  Status st = jar_.set(*c, now_ms);
  if (changed_) changed_();
  return st;
}

}  // namespace shell
