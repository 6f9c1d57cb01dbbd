#pragma once
// Cookies of the app document. WebKit drops document.cookie for documents of a
// custom scheme, so the shell keeps them: the page parses the cookie text
// (an injected script) and reports each change here; this jar persists the
// ones with an expiry and seeds the next document with what is still valid.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace shell {

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::int64_t> expires_ms;  // none: a session cookie, never persisted
};

// Cookies live at most this long, as in browsers; a longer lifetime is cut
// to it.
inline constexpr std::int64_t kMaxCookieLifetimeMs = 400LL * 24 * 3600 * 1000;
// The stored cookies fill at most this much of the file: a larger file is
// not read, and a cookie that would make it larger is refused.
inline constexpr std::size_t kCookieFileMaxBytes = 256 * 1024;
// At most this many changes in one report of the page (one task's writes).
inline constexpr std::size_t kMaxCookieChangesPerReport = 256;
// A damaged cookie file is copied here, beside it, before it is replaced.
inline constexpr std::string_view kDamagedCookieSuffix = ".damaged";

// One cookie as the page reports it: {"name", "value", "expires": ms or null}.
// The expiry is page input: anything but a finite number (or null) is
// refused, and a number beyond the lifetime bound is clamped to it.
Result<Cookie> cookie_from_page(const nlohmann::json& j, std::int64_t now_ms);

class CookieJar {
 public:
  explicit CookieJar(std::string file) : file_(std::move(file)) {}

  // Reads the file; a missing file gives an empty jar. A damaged one gives
  // what of it is sound (nothing when it is not a cookie list at all) and an
  // error that says what was wrong; its bytes are copied beside it first
  // (kDamagedCookieSuffix), since the next save replaces it.
  Status load(std::int64_t now_ms);
  // Sets, replaces (keeping its place) or, when already expired, removes one
  // cookie; persists when a stored cookie changed. A change that would take
  // the file past its bound changes nothing.
  Status set(const Cookie& cookie, std::int64_t now_ms) { return set_all({cookie}, now_ms); }
  // The changes in their order, persisted as one replacement of the file:
  // all of them or, when the file would pass its bound, none.
  Status set_all(const std::vector<Cookie>& changes, std::int64_t now_ms);
  std::vector<Cookie> live(std::int64_t now_ms) const;
  const std::string& file() const { return file_; }

 private:
  static std::string serialize(const std::vector<Cookie>& cookies);
  std::string file_;
  std::vector<Cookie> cookies_;
};

// The app document's cookies as the bridge sees them: what each new document
// starts with, and every change a document reports. `changed` runs after a
// change, so the next document (a reload) starts from the new state.
class DocumentCookies {
 public:
  DocumentCookies(std::string file, std::int64_t now_ms, std::function<void()> changed);
  nlohmann::json seed(std::int64_t now_ms) const;
  // One report of the page: the list of the changes one task made, applied
  // and written together, or refused whole when any of them is malformed.
  Status store(const nlohmann::json& reported, std::int64_t now_ms);
  // What was wrong with the file at start (ok when nothing).
  const Status& load_problem() const { return loaded_; }

 private:
  CookieJar jar_;
  Status loaded_;
  std::function<void()> changed_;
};

}  // namespace shell
