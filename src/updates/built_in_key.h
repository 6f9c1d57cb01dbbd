#pragma once
// The updater's public key built into this executable (Base64 of the minisign
// key file, empty when the build has none). The administrator step trusts
// this key alone: no setting, variable or argument reaches it.
#include <string_view>

namespace updates {

std::string_view built_in_update_key();

}  // namespace updates
