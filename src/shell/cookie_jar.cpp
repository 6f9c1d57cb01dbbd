/*
 * Holds cookies in memory and mirrors those with an expiry to a JSON file. A page report enters at
 * DocumentCookies::store, where cookie_from_page checks each change before CookieJar::set_all
 * applies them to a copy of the list, measures its serialized text and writes it out. The file is
 * read back by load when DocumentCookies is constructed, and seed turns the live entries into JSON
 * for a document. Times are milliseconds passed in by the caller, as no clock is read here.
 */
#include "cookie_jar.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fs.h"
#include "json_depth.h"

namespace shell {
namespace {

// A list of flat records: anything deeper is no cookie file of ours.
constexpr int kCookieFileDepth = 8;

// lstat judges the link itself, so a dangling symlink is not missing and load reports the failed
// read.
bool is_missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A symlink or a directory fails this test, so load renames neither.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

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
  // Tested first because is_number_integer also holds for unsigned values: 18446744073709551615
  // read as signed would become -1 and clamp to 0 instead of latest.
  if (expires->is_number_unsigned())
    ms = static_cast<double>(expires->get<std::uint64_t>());
  else if (expires->is_number_integer())
    ms = static_cast<double>(expires->get<std::int64_t>());
  else if (expires->is_number_float())
    ms = expires->get<double>();
  else
    return Error::failed("malformed cookie expiry");
  if (!std::isfinite(ms)) return Error::failed("malformed cookie expiry");
  // Between the two clamps the cast drops the fraction, so 1700000060000.7 gives 1700000060000.
  if (ms >= static_cast<double>(latest))
    c.expires_ms = latest;
  else if (ms <= 0)
    c.expires_ms = 0;
  else
    c.expires_ms = static_cast<std::int64_t>(ms);
  return c;
}

Status CookieJar::load(std::int64_t now_ms) {
  // Cleared first, so a return before the loop below leaves an empty jar.
  cookies_.clear();
  auto text = read_file(file_, kCookieFileMaxBytes);
  if (!text) {
    if (is_missing(file_)) return ok_status();
    std::string message = file_ + " could not be read: " + text.error().message;
    // Too large to copy in memory: moved aside whole instead.
    const std::string aside = file_ + std::string(kDamagedCookieSuffix);
    if (is_regular(file_) && ::rename(file_.c_str(), aside.c_str()) == 0) message += "; it is kept as " + aside;
    return Error::failed(message);
  }
  // Kept beside the file before the next save replaces it, so what was lost
  // can still be looked at.
  auto damaged = [&](const std::string& why) -> Status {
    std::string message = file_ + " is damaged (" + why + ")";
    if (Status kept = write_file_atomic(file_ + std::string(kDamagedCookieSuffix), *text); kept)
      message += "; a copy is kept in " + file_ + std::string(kDamagedCookieSuffix);
    else
      message += "; no copy could be kept: " + kept.error().message;
    return Error::failed(message);
  };
  if (json_has_nul(*text)) return damaged(std::string(kJsonNulRefusal));
  if (json_nests_deeper(*text, kCookieFileDepth)) return damaged("nested too deep");
  // With exceptions off, a parse failure yields a discarded value, which is no array either.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return damaged(j.is_discarded() ? "not JSON" : "not a list of cookies");
  std::size_t skipped = 0;
  for (const auto& c : j) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string() || !c.contains("value") ||
        !c["value"].is_string() || !c.contains("expires") || !c["expires"].is_number_integer()) {
      ++skipped;
      continue;
    }
    Cookie k{c["name"].get<std::string>(), c["value"].get<std::string>(), c["expires"].get<std::int64_t>()};
    // An entry that has merely expired is dropped without counting as damage.
    if (*k.expires_ms > now_ms) cookies_.push_back(std::move(k));
  }
  // The sound entries are already in cookies_ and stay there although an error is returned.
  if (skipped) return damaged(std::to_string(skipped) + " entries are no cookies");
  return ok_status();
}

Status CookieJar::set_all(const std::vector<Cookie>& changes, std::int64_t now_ms) {
  // Worked on as a copy, so a refusal for size leaves cookies_ as it was.
  std::vector<Cookie> next = cookies_;
  bool touches_file = false;
  for (const Cookie& cookie : changes) {
    auto it = std::find_if(next.begin(), next.end(), [&](const Cookie& c) { return c.name == cookie.name; });
    // Read before the entry is erased or overwritten: deleting a stored cookie, or turning it into
    // a session cookie, must also rewrite the file.
    bool was_stored = it != next.end() && it->expires_ms.has_value();
    bool expired = cookie.expires_ms && *cookie.expires_ms <= now_ms;
    if (expired) {
      if (it != next.end()) next.erase(it);
    } else if (it != next.end()) {
      *it = cookie;
    } else {
      next.push_back(cookie);
    }
    touches_file = touches_file || was_stored || (!expired && cookie.expires_ms.has_value());
  }
  // Changes to session cookies alone end here, with neither a size check nor a write.
  if (!touches_file) {
    cookies_ = std::move(next);
    return ok_status();
  }
  std::string text = serialize(next);
  if (text.size() > kCookieFileMaxBytes)
    return Error::failed("cookies beyond " + std::to_string(kCookieFileMaxBytes) + " bytes are not kept");
  // Memory is updated before the write, so a failed write returns an error while the jar already
  // holds the new cookies.
  cookies_ = std::move(next);
  // Session tokens live here: owner-only, and durable (file and folder
  // synced), since a lost write signs the user out.
  return write_file_atomic(file_, text);
}

std::vector<Cookie> CookieJar::live(std::int64_t now_ms) const {
  std::vector<Cookie> out;
  for (const Cookie& c : cookies_)
    if (!c.expires_ms || *c.expires_ms > now_ms) out.push_back(c);
  return out;
}

// Expired entries still in the list are written too; load filters them out by time.
std::string CookieJar::serialize(const std::vector<Cookie>& cookies) {
  auto j = nlohmann::json::array();
  for (const Cookie& c : cookies)
    if (c.expires_ms) j.push_back({{"name", c.name}, {"value", c.value}, {"expires", *c.expires_ms}});
  // Invalid UTF-8 would make dump throw by default; here it becomes the replacement character.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

DocumentCookies::DocumentCookies(std::string file, std::int64_t now_ms, std::function<void()> changed)
    : jar_(std::move(file)), loaded_(ok_status()), changed_(std::move(changed)) {
  loaded_ = jar_.load(now_ms);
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
  if (!reported.is_array()) return Error::failed("malformed cookie report");
  if (reported.size() > kMaxCookieChangesPerReport)
    return Error::failed("more than " + std::to_string(kMaxCookieChangesPerReport) + " cookie changes in one report");
  // Every change is converted before the jar is touched, so one malformed entry refuses the whole
  // report.
  std::vector<Cookie> changes;
  for (const auto& one : reported) {
    Result<Cookie> c = cookie_from_page(one, now_ms);
    if (!c) return c.error();
    changes.push_back(std::move(c).value());
  }
  Status st = jar_.set_all(changes, now_ms);
  // Runs whatever the status, since a failed write has already changed the jar in memory.
  if (changed_) changed_();
  return st;
}

}  // namespace shell
