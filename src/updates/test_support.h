#pragma once
// Helpers shared by the updater's tests: fresh folders, Base64, and the
// archives of test_archive.h.
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace updates::testing_support
