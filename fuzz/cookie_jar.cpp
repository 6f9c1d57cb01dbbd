// The cookie file on disk and the cookie reports from the page.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "shell/cookie_jar.h"
#include "shell/fs.h"
#include "temp_dir.h"

namespace {

constexpr std::int64_t kNow = 1765800000000;  // a fixed clock: runs repeat exactly

bool same(const std::vector<shell::Cookie>& a, const std::vector<shell::Cookie>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value || a[i].expires_ms != b[i].expires_ms) return false;
  return true;
}

bool beyond_bound(const shell::Status& st) {
  return !st && st.error().message.find("are not kept") != std::string::npos;
}

}  // namespace

// First byte: 0 reads the rest as the cookie file, 1 as a page report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = fuzz_temp_dir() + "/cookies.json";
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    FUZZ_CHECK(shell::write_file_atomic(file, rest, {.durable = false}), "the fixture file is written");
    shell::CookieJar jar(file);
    shell::Status loaded = jar.load(kNow);
    if (rest.find('\0') != std::string_view::npos) FUZZ_CHECK(!loaded, "a file with a NUL is reported damaged");
    auto live = jar.live(kNow);
    for (const auto& c : live) FUZZ_CHECK(c.expires_ms && *c.expires_ms > kNow, "only unexpired stored cookies load");
    // Whatever was loaded survives a save and a load unchanged.
    if (!live.empty()) {
      // Re-encoding may grow a file near its bound (replaced bytes), and only
      // then may saving refuse.
      auto saved = jar.set(live.front(), kNow);
      FUZZ_CHECK(saved || beyond_bound(saved), "the jar saves");
      if (!saved) return 0;
      shell::CookieJar again(file);
      FUZZ_CHECK(again.load(kNow), "a file the jar saved loads without complaint");
      FUZZ_CHECK(same(again.live(kNow), live), "saved cookies load back");
    }
    return 0;
  }
  auto reported = nlohmann::json::parse(rest, nullptr, false);
  if (reported.is_discarded()) return 0;
  auto cookie = shell::cookie_from_page(reported, kNow);
  if (!cookie) return 0;
  if (cookie->expires_ms)
    FUZZ_CHECK(*cookie->expires_ms >= 0 && *cookie->expires_ms <= kNow + shell::kMaxCookieLifetimeMs,
               "an expiry is within the lifetime bound");
  std::remove(file.c_str());
  shell::DocumentCookies doc(file, kNow, nullptr);
  // The page reports the changes of one task as a list.
  auto stored = doc.store(nlohmann::json::array({reported}), kNow);
  FUZZ_CHECK(stored || beyond_bound(stored), "an accepted cookie is stored unless it is too large to keep");
  if (!stored) return 0;
  // A cookie that is still valid and has an expiry is in the next document's seed.
  shell::DocumentCookies next(file, kNow, nullptr);
  bool seeded = false;
  for (const auto& c : next.seed(kNow)) seeded = seeded || c["name"] == cookie->name;
  bool persists = cookie->expires_ms && *cookie->expires_ms > kNow;
  FUZZ_CHECK(seeded == persists, "a stored cookie with a future expiry seeds the next start");
  return 0;
}
