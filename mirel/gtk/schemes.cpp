// URI schemes: the app scheme served from the asset store on worker threads, and the
// shell's own schemes answered through a responder.
#include "gtk/gtk_app.hpp"

#include <libsoup/soup.h>

#include "base/util.hpp"

namespace mirel::gtk {
namespace {

using RequestPtr = GObjectPtr<WebKitURISchemeRequest>;

// Finishes a scheme request with a response (main thread).
void finish_request(const RequestPtr& req, const SchemeResponse& r) {
  auto bytes = detail::GBytesPtr::adopt(g_bytes_new(r.body.data(), r.body.size()));
  auto stream = detail::adopt_object(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto resp = detail::adopt_object(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp.get(), r.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req.get(), resp.get());
}

void secure_scheme(WebKitWebContext* ctx, const char* name) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, name);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, name);
}

}  // namespace

std::expected<void, std::string> GtkApp::register_scheme(std::string name, SchemeHandler handler) {
  auto scheme = detail::custom_scheme_name(name);
  if (!scheme) return std::unexpected(scheme.error());
  for (auto& s : schemes_) {
    if (s->name == *scheme) {  // WebKit keeps the first registration: replace the handler instead
      s->handler = std::move(handler);
      return {};
    }
  }
  schemes_.push_back(std::make_unique<SchemeReg>(SchemeReg{this, *scheme, std::move(handler)}));
  if (local_ctx_) add_scheme(local_ctx_.get(), *schemes_.back());
  return {};
}

void GtkApp::add_app_scheme(WebKitWebContext* ctx) {
  std::string app_scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), &GtkApp::on_app_scheme, this, nullptr);
  secure_scheme(ctx, app_scheme.c_str());
}

void GtkApp::add_scheme(WebKitWebContext* ctx, SchemeReg& s) {
  webkit_web_context_register_uri_scheme(ctx, s.name.c_str(), &GtkApp::on_shell_scheme, &s, nullptr);
  secure_scheme(ctx, s.name.c_str());
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  // Unpacking can take a while for big files: a worker does it, the main thread answers.
  // The request crosses threads as a bare reference that only the main thread adopts, so
  // its last release never runs elsewhere. A task the closed queue drops keeps it:
  // WebKit's objects must not be finalized off the main thread.
  self->run_on_worker([store = self->config_.assets, q = self->queue_, req = detail::ref_object(req).release(),
                       uri = std::string(webkit_uri_scheme_request_get_uri(req))] {
    SchemeResponse r = detail::sanitized(detail::serve_asset(store, uri));
    q->push([req, r = std::move(r)] { finish_request(RequestPtr::adopt(req), r); });
  });
}

void GtkApp::on_shell_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* reg = static_cast<SchemeReg*>(data);
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(req);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<decltype(r.headers)*>(out)->emplace_back(name, value);
        },
        &r.headers);
  }
  if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req)) {
    auto it = reg->app->by_view_.find(v);
    if (it != reg->app->by_view_.end()) r.webview_label = it->second->label;
  }
  auto responder =
      detail::make_responder([q = reg->app->queue_, req = detail::ref_object(req).release()](SchemeResponse resp) {
        q->push([req, resp = std::move(resp)] { finish_request(RequestPtr::adopt(req), resp); });
      });
  try {
    reg->handler(std::move(r), std::move(responder));
  } catch (...) {
    // A handler that throws lost its responder; the request is answered as unanswered.
  }
}

}  // namespace mirel::gtk
