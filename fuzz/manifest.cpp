// Update manifests as the update check reads them from the network.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "updates/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  updates::Json raw;
  try {
    raw = updates::Json::parse(body);
  } catch (const updates::Json::exception&) {  // as the update check catches it
    return 0;
  }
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
