#include "gl_probe.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstring>

namespace shell::gtk {
namespace {

bool has_word(const char* list, const char* word) {
  if (!list) return false;
  const std::size_t n = std::strlen(word);
  for (const char* p = std::strstr(list, word); p; p = std::strstr(p + 1, word))
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// Mesa's surfaceless platform picks the render node WebKit's renderer would
// use (or llvmpipe without one) and needs no window system; other drivers
// get their default display.
EGLDisplay open_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (has_word(client, "EGL_MESA_platform_surfaceless")) {
    auto get = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get) return get(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

ProbeResult gl_renderer() {
  EGLDisplay display = open_display();
  if (display == EGL_NO_DISPLAY) return {};
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return {};
  std::string renderer;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (eglBindAPI(EGL_OPENGL_ES_API) && has_word(extensions, "EGL_KHR_surfaceless_context")) {
    EGLConfig config = EGL_NO_CONFIG_KHR;
    EGLint count = 0;
    const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    bool configless = has_word(extensions, "EGL_KHR_no_config_context");
    if (configless || (eglChooseConfig(display, config_attrs, &config, 1, &count) && count == 1)) {
      const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attrs);
      if (context != EGL_NO_CONTEXT) {
        if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
          if (const auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = s;
          eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(display, context);
      }
    }
  }
  eglReleaseThread();
  // The display may be the one WebKit opens later in this process: ended
  // only while nobody else can have it.
  return {renderer, [display] { eglTerminate(display); }};
}

}  // namespace shell::gtk
