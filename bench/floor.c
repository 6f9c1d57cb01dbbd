/* The floor: the least a WebKitGTK window can do to show the built UI. An
 * undecorated 1024x650 GtkWindow with one WebKitWebView on the default web
 * context, and a "floor" scheme (secure, CORS-enabled) that serves the files
 * of the UI folder from disk. No bridge, no user scripts, no data manager of
 * its own: whatever the app costs beyond this is the app's.
 *
 *   floor <ui-dir>
 *
 * FLOOR_MARK_MOUNT=1 adds one user script that draws an 8x8 magenta square
 * at the window's top-left corner in the same frame in which React first
 * fills #root; bench/run uses it only to calibrate its pixel signal. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *ui_dir;

static const char *mime_for(const char *path) {
  static const char *rows[][2] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".json", "application/json"},
      {".png", "image/png"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(rows); i++)
    if (g_str_has_suffix(path, rows[i][0])) return rows[i][1];
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  /* Like the app: "/" and unknown paths get the entry document. */
  char *file = (path && strcmp(path, "/") != 0 && !strstr(path, ".."))
                   ? g_build_filename(ui_dir, path, NULL) : NULL;
  if (!file || !g_file_test(file, G_FILE_TEST_IS_REGULAR)) {
    g_free(file);
    file = g_build_filename(ui_dir, "index.html", NULL);
  }
  char *data = NULL;
  gsize size = 0;
  GError *error = NULL;
  if (!g_file_get_contents(file, &data, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime_for(file));
  g_object_unref(stream);
  g_free(file);
}

static const char *kMarkMount =
    "new MutationObserver(function (m, o) {"
    "  var r = document.getElementById('root');"
    "  if (!r || !r.firstChild) return;"
    "  o.disconnect();"
    "  var d = document.createElement('div');"
    "  d.style.cssText = 'position:fixed;left:0;top:0;width:8px;height:8px;"
    "background:#ff00ff;z-index:2147483647';"
    "  document.documentElement.appendChild(d);"
    "}).observe(document, {childList: true, subtree: true});";

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: floor <ui-dir>\n");
    return 2;
  }
  ui_dir = argv[1];

  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 650);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  /* As in the app: media may start without a click (the playback bench's bare page). */
  WebKitWebsitePolicies *policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, NULL));
  g_object_unref(policies);
  if (g_getenv("FLOOR_MARK_MOUNT")) {
    WebKitUserScript *script = webkit_user_script_new(kMarkMount, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)),
                                           script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
