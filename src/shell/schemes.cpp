// The URI schemes the web view loads from: the embedded interface ("vantrel") and map tiles
// ("tiles"), answered off the window's thread.
#include "app/assets.h"
#include "setup/tiles_bridge.h"
#include "shell/desktop_impl.h"

namespace vantrel::shell {

namespace {

// Answers one scheme request from a body in memory and releases what it created. It does not touch
// the caller's own reference to `request`.
void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    // GBytes copies the body, as WebKit may still be reading the stream after this function's
    // string is gone.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(h, name.c_str(), value.c_str());
    // The response takes ownership of the headers, which is why they aren't released below with
    // the other objects.
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

// The callbacks get a plain `this` with no reference taken, so the Desktop must outlive the
// requests. `build` calls this before it loads the first address, which uses one of these schemes.
void Desktop::register_schemes() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web, kAppScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) {
            static_cast<Desktop*>(self)->serve_app(r);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web, "tiles",
        +[](WebKitURISchemeRequest* r, gpointer self) {
            static_cast<Desktop*>(self)->serve_tiles(r);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // The interface and the tiles have different origins. Marking both schemes secure keeps tiles
    // from counting as mixed content, and enabling CORS lets the page fetch across them.
    for (const char* scheme : {kAppScheme, "tiles"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

// Answers directly in WebKit's callback, since the assets are already in memory. A request without
// a path gets "/".
void Desktop::serve_app(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    app::AssetResponse r = app::serve_asset(context_.assets, path ? path : "/");
    finish(request, r.status, r.media_type, std::move(r.body),
           {{"Content-Security-Policy", app::served_csp(context_)}});
}

// The address is read here and only the path goes to the worker, so the request itself is used on
// the main thread alone. The extra reference keeps it alive until it is answered, and `self` does
// the same for the application.
void Desktop::serve_tiles(WebKitURISchemeRequest* request) {
    const std::string path = setup::tile_request_path(webkit_uri_scheme_request_get_uri(request));
    g_object_ref(request);
    auto job = [self = shared_from_this(), request, path] {
        setup::TileAnswer answer = setup::tiles_answer(*self->application_.app, path);
        // Back on the main thread, where the request can be finished and the reference taken above
        // dropped.
        on_main([request, answer = std::move(answer)]() mutable {
            finish(request, answer.status, answer.media_type, std::move(answer.body),
                   answer.headers);
            g_object_unref(request);
        });
    };
    // A refused job never runs, so this branch must answer and drop the reference itself. The
    // allow-origin header lets the page's script see the 503 instead of a bare CORS failure.
    if (!tiles_.post(std::move(job))) {
        finish(request, 503, "text/plain", "busy", {{"Access-Control-Allow-Origin", "*"}});
        g_object_unref(request);
    }
}

}  // namespace vantrel::shell
