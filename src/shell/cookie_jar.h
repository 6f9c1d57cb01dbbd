#pragma once
// Cookies of the app document. WebKit drops document.cookie for documents of a
// custom scheme, so the shell keeps them: the page parses the cookie text
// (an injected script) and reports each change here; this jar persists the
// ones with an expiry and seeds the next document with what is still valid.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace shell {

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::int64_t> expires_ms;  // none: a session cookie, never persisted
};

class CookieJar {
 public:
  explicit CookieJar(std::string file) : file_(std::move(file)) {}

  // Reads the file; a missing or damaged file gives an empty jar.
  void load(std::int64_t now_ms);
  // Sets, replaces (keeping its place) or, when already expired, removes one
  // cookie; persists when a stored cookie changed.
  Status set(const Cookie& cookie, std::int64_t now_ms);
  std::vector<Cookie> live(std::int64_t now_ms) const;
  const std::string& file() const { return file_; }

 private:
  Status save() const;
  std::string file_;
  std::vector<Cookie> cookies_;
};

}  // namespace shell
