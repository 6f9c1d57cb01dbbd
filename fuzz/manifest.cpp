// Update manifests as the update check reads them from the network.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "updates/manifest.h"

namespace {
// Brackets deep; inputs are at most a few KiB, so the recursion is short.
int depth_of(const updates::Json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& child : j) deepest = std::max(deepest, depth_of(child));
  return j.is_structured() ? deepest + 1 : 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // As the update check reads it: the NUL rule and the depth bound first,
  // then the parser; the parser must never see other text than the scan.
  auto parsed = updates::parse_manifest_json(body);
  const bool has_nul = body.find('\0') != std::string::npos;
  FUZZ_CHECK(!has_nul || !parsed, "a body with a raw NUL is refused");
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty(), "a refused body says why");
    // The parser's own messages quote what it read, so only the start counts.
    FUZZ_CHECK(has_nul == (parsed.error().message.rfind("the release JSON holds a NUL byte", 0) == 0),
               "a body is refused for a NUL exactly when it holds one");
    if (parsed.error().message.find("nested more than") != std::string::npos) {
      updates::Json plain = updates::Json::parse(body, nullptr, /*allow_exceptions=*/false);
      FUZZ_CHECK(plain.is_discarded() || depth_of(plain) > updates::kMaxManifestDepth,
                 "only a body deeper than the bound is refused for its depth");
    }
    return 0;
  }
  const updates::Json& raw = *parsed;
  FUZZ_CHECK(depth_of(raw) <= updates::kMaxManifestDepth, "an accepted body keeps the depth bound");
  auto manifest = updates::decode_manifest(raw);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().message.empty(), "a refused manifest says why");
    return 0;
  }
  auto again = updates::parse_version(manifest->version.text());
  FUZZ_CHECK(again && updates::compare_versions(*again, manifest->version) == 0,
             "the manifest's version prints and parses back");
  if (manifest->pub_date) FUZZ_CHECK(!updates::rfc3339_error(*manifest->pub_date), "an accepted date is valid");
  const std::string key = std::string(updates::os_word()) + "-" + std::string(updates::arch_word());
  auto entry = updates::select_platform(*manifest, key);
  if (!manifest->platforms) {
    FUZZ_CHECK(entry && entry->url == manifest->url, "the dynamic form gives its own url");
  } else {
    FUZZ_CHECK(bool(entry) == manifest->platforms->contains(key), "a static form gives this platform's entry");
    if (entry) FUZZ_CHECK(entry->signature == manifest->platforms->at(key).signature, "the entry's own signature");
  }
  return 0;
}
