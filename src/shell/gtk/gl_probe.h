#pragma once
// The OpenGL renderer of this machine as WebKit's compositor would get it.
#include "../rendering.h"

namespace shell::gtk {

// GL_RENDERER of a throw-away OpenGL ES context ("" when there is none), and
// the release of the EGL display it initialised. Needs no display
// connection; runs on a thread of its own.
ProbeResult gl_renderer();

}  // namespace shell::gtk
