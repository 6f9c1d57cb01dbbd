#pragma once
// Pure parts of the update check: versions, endpoint templates, the platform
// key and the update manifest. Nothing here touches the network or the disk.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/result.h"

namespace updates {

using shell::Error;
using shell::Result;
using Json = nlohmann::json;

// Semantic Versioning 2.0.0.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  std::string text() const;
};

// Strict parse; the error says what is wrong at which place.
Result<Version> parse_version(std::string_view text);
// Precedence: numbers, then pre-release (none ranks above any), then build
// metadata by the same identifier rule. Negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// The words this build puts into endpoint templates and the platform key.
std::string_view os_word();
std::string_view arch_word();

// "{{current_version}}", "{{target}}" and "{{arch}}", encoded forms first.
std::string render_endpoint(std::string_view tmpl, const Version& current, std::string_view target,
                            std::string_view arch);
// Control characters, DEL, "+" and every non-ASCII byte become %XX.
std::string encode_version(std::string_view version);

// RFC 3339 date-time with offset; nullopt when valid, else the reason.
std::optional<std::string> rfc3339_error(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;  // static form
  std::string url;        // dynamic form
  std::string signature;  // dynamic form
};

// The manifest body as JSON, refused when brackets nest deeper than the
// bound: the tree is copied and written out recursively further on.
inline constexpr int kMaxManifestDepth = 256;
Result<Json> parse_manifest_json(std::string_view body);

Result<Manifest> decode_manifest(const Json& json);
// The download for this platform: dynamic form directly, static by key.
Result<PlatformEntry> select_platform(const Manifest& manifest, std::string_view key);

// What a signed release vouches for: the trusted comment of its signature,
// "velmora <version> <os>-<arch>", read only after the signature verified.
// The manifest around it is the update server's word and nobody signs it.
inline constexpr std::string_view kReleaseCommentWord = "velmora";
struct SignedRelease {
  Version version;
  std::string platform;
};
Result<SignedRelease> parse_release_comment(std::string_view comment);

// The release must be for `platform`, newer than `running`, and, when the
// manifest `offered` a version, that very version; the error says why not.
shell::Status check_signed_release(std::string_view comment, std::string_view platform, const Version& running,
                                   const Version* offered);

}  // namespace updates
