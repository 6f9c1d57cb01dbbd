/* A reference for the bridge figure, not the app: the least a WebKitGTK
 * program can do to answer `read_json` from a page. One script message
 * handler with reply; each call reads <XDG_DATA_HOME>/net.velmora.papp/cache/
 * <bench.json> and answers {"ok": <text>}; the page side wraps postMessage in
 * the same JSON envelope the app's bootstrap uses. It accepts --automation
 * like the app, so bench/run drives it through WebKitWebDriver the same way.
 *
 *   bridge_floor [--automation] */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Shows a fixed page in one web view and answers each script message on it with the contents of
   one cache file. The injected script gives the page an `invoke` function that posts to the
   `bench` handler. `on_message` replies with a JSON string, which the script parses to settle the
   promise. `main` sets `cache_file` and `view` before the GTK loop starts, and the callbacks read
   them from there. */
static const char *kPage =
    "<!doctype html><html><body style='background:#191919'><div id=root><div></div></div></body></html>";

static const char *kBootstrap =
    "(function () {"
    "  var h = window.webkit.messageHandlers.bench, secret = 'x'.repeat(64);"
    "  window.__VELMORA__ = {invoke: function (cmd, args) {"
    "    return h.postMessage(JSON.stringify({secret: secret, cmd: cmd, args: args})).then(function (t) {"
    "      var a = JSON.parse(t);"
    "      if ('err' in a) throw a.err;"
    "      return a.ok;"
    "    });"
    "  }};"
    "})();";

static WebKitWebView *view;
static char *cache_file;

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  /* The stream borrows the page text without a free function, which works because the literal
     lives as long as the program. The request path is not looked at, so every address under the
     scheme gets this page. */
  GInputStream *s = g_memory_input_stream_new_from_data(kPage, (gssize)strlen(kPage), NULL);
  webkit_uri_scheme_request_finish(request, s, (gint64)strlen(kPage), "text/html");
  g_object_unref(s);
}

static gboolean on_message(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer unused) {
  (void)m;
  (void)unused;
  /* The text is fetched but not parsed, so any command name and arguments get the same answer. */
  char *request = jsc_value_to_string(value); /* read, as a real bridge must */
  char *data = NULL;
  GString *answer = g_string_new("{\"ok\":\"");
  /* The file is read again on every call. If it can't be read, the answer is still sent, as
     {"ok":""}. */
  if (g_file_get_contents(cache_file, &data, NULL, NULL)) {
    for (const char *p = data; *p; p++) {
      /* Makes the text fit inside a JSON string: {"a":1} goes out as {\"a\":1}. Bytes below 0x20,
         such as newlines, are dropped rather than escaped. The unsigned cast keeps UTF-8 bytes
         from 0x80 up, which would compare as negative where char is signed. */
      if (*p == '"' || *p == '\\') g_string_append_c(answer, '\\');
      if ((unsigned char)*p >= 0x20) g_string_append_c(answer, *p);
    }
  }
  g_string_append(answer, "\"}");
  JSCValue *v = jsc_value_new_string(jsc_value_get_context(value), answer->str);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  g_string_free(answer, TRUE);
  g_free(data);
  g_free(request);
  /* TRUE tells WebKit that this handler has taken care of the reply. */
  return TRUE;
}

static WebKitWebView *on_create_web_view(WebKitAutomationSession *s, gpointer unused) {
  (void)s;
  (void)unused;
  /* Automation drives the window's existing view instead of opening a new one. */
  return view;
}

static void on_automation_started(WebKitWebContext *c, WebKitAutomationSession *session, gpointer unused) {
  (void)c;
  (void)unused;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  /* Checked after gtk_init, which takes the options it knows out of argv. */
  gboolean automation = argc > 1 && strcmp(argv[1], "--automation") == 0;
  cache_file = g_build_filename(g_get_user_data_dir(), "net.velmora.papp", "cache", "bench.json", NULL);

  WebKitWebContext *context = webkit_web_context_get_default();
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  /* The signal detail, the name registered below and the one used in kBootstrap must all be
     `bench`, or calls never reach on_message. */
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", NULL);
  /* Injection at document start defines `invoke` before the page's own scripts can run. */
  WebKitUserScript *script = webkit_user_script_new(kBootstrap, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 650);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                      "is-controlled-by-automation", automation, NULL));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "floor://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
