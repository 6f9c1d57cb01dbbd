#include "asset_scheme.h"

namespace shell::gtk {
namespace {

// Anything under the scheme is public bundle content: a foreign page may
// fetch it, but it holds no secret (the bridge secret is only ever in the
// injected script).
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = assets ? assets->lookup(path ? path : "/") : nullptr;
  Result<std::string> body = asset ? decode(*asset) : Result<std::string>(Error::failed("no UI bundle"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* heap = new std::string(std::move(body).value());
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime(mime_for_path(asset->path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Without explicit headers a fetch() of the scheme sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_set_content_length(headers, static_cast<goffset>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_assets(WebKitWebContext* context, const std::string& scheme, const AssetTable* assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // Only documents of the scheme itself may show it: a frame of another
  // origin (the outside player's) that sets its location to the app's
  // address would otherwise load the whole app inside itself, same-origin
  // with the window's document.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request, const_cast<AssetTable*>(assets),
                                         nullptr);
}

}  // namespace shell::gtk
