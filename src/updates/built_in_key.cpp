#include "built_in_key.h"

namespace updates {

// Each executable compiles this file with its own key.
std::string_view built_in_update_key() { return VELMORA_BUILT_IN_UPDATE_PUBKEY; }

}  // namespace updates
