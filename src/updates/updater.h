#pragma once
// The self-updater service: plugin:updater|check, download, install and
// download_and_install. Network work runs on the GLib main loop (libsoup);
// verification and installation run on a worker thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install.h"
#include "manifest.h"
#include "shell/app.h"

namespace updates {

inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
// An update that could never be verified must not take over the window.
inline constexpr const char* kNoPublicKey = "Updater does not have a public key set.";
// Followed by why the configured key cannot be read.
inline constexpr const char* kBadPublicKey = "Updater public key is invalid: ";
inline constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";
// Names the component and its version, as the update server sees it.
inline constexpr const char* kUserAgent = "velmora-updater/1.0.0";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool dangerous_insecure_transport_protocol = false;
  std::string current_version;
  // Bounds on what the update server can make us hold.
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_archive_bytes = 512ull << 20;
  // Without a time limit from the caller, a silent server is given up on
  // after this long without traffic.
  unsigned idle_timeout_s = 60;
  // Whole-request limits when the caller gives none: a server that drips
  // bytes just fast enough to stay within the idle limit still ends.
  std::uint64_t default_check_timeout_ms = 30'000;
  std::uint64_t default_download_timeout_ms = 30 * 60'000;
  // Extra trust anchors (PEM) for the update server; empty: the system's.
  std::string ca_file;
  // The installed program folder; empty: the running executable's.
  std::string program_dir;
  // Who updates this copy instead of itself (a system package's copy is the
  // package manager's); empty: the copy updates itself. When set, the check
  // answers "no update" without a request and nothing is ever installed.
  std::string updated_by;
  InstallOps install;
};

// Whether the configured key is a minisign public key (both Base64 layers).
shell::Status check_public_key(std::string_view pubkey_base64);

// Refuses every endpoint that is not https unless insecure transport is allowed.
shell::Status validate_config(const UpdaterConfig& config);

// Content-Length: optional "+" and decimal digits that fit 64 bits; else absent.
std::optional<std::uint64_t> parse_content_length(const char* header);

// "`Download request failed with status: 404 Not Found`".
std::string download_status_error(unsigned status, const std::string& reason);

// Fails the program's start with the set-up error when the configuration is refused.
shell::Plugin updater_plugin(UpdaterConfig config);

}  // namespace updates
