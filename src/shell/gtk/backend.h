#pragma once
// The GTK 3 + WebKitGTK 4.1 backend. Every GTK, WebKit and JavaScriptCore
// call of the shell lives in this folder.
#include <memory>

#include "../app.h"
#include "../cookie_jar.h"

namespace shell::gtk {

// Builds the application (plugins in order, the command handler, the main
// window with its web view on the entry document) and runs the GTK main
// loop until the window closes. Returns the process exit status.
int run(int& argc, char**& argv, const Builder& builder, Context context);

}  // namespace shell::gtk
