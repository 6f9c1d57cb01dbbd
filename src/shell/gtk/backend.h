#pragma once
// The GTK 3 + WebKitGTK 4.1 backend. Every GTK, WebKit and JavaScriptCore
// call of the shell lives in this folder; shell::run picks this backend.
#include "../app.h"

namespace shell::gtk {

int run(int& argc, char**& argv, const Builder& builder, Context context);

}  // namespace shell::gtk
