#pragma once
#include <string>

#include <webkit2/webkit2.h>

#include "../assets.h"

namespace shell::gtk {

// Serves the embedded UI bundle under `scheme`, registered secure and
// CORS-enabled: fetches from the app document to http(s) work, and WebKit
// serves top-level loads of the scheme at all. `assets` must outlive the context.
void serve_assets(WebKitWebContext* context, const std::string& scheme, const AssetTable* assets);

}  // namespace shell::gtk
