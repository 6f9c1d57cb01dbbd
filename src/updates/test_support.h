#pragma once
// Helpers shared by the updater's tests: fresh folders, Base64, and the
// archives of test_archive.h.
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/manifest.h"
#include "updates/test_archive.h"

namespace updates::testing_support {

// A new folder under /tmp by its real path (no link in the way); "" on failure.
inline std::string fresh_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  char real[PATH_MAX];
  if (!g_mkdtemp(tmpl.data()) || !realpath(tmpl.c_str(), real)) {
    ADD_FAILURE() << "cannot create a temporary folder";
    return "";
  }
  return real;
}

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// This program's platform key, "linux-x86_64" say.
inline std::string this_platform() { return std::string(os_word()) + "-" + std::string(arch_word()); }

// The trusted comment the release script signs.
inline std::string release_comment(const std::string& version) { return "velmora " + version + " " + this_platform(); }

// minisign's option that signs `comment`; none (minisign's own comment of a
// time and a file name, as signatures of old carried) for nullopt.
inline std::string comment_option(const std::optional<std::string>& comment) {
  return comment ? " -t '" + *comment + "'" : std::string();
}

}  // namespace updates::testing_support
