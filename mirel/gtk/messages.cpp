// Page messages: the command channel of the page global, checked for its token and
// handed to the router; the reply goes back as the envelope's JSON text.
#include "gtk/gtk_app.hpp"

#include "common/json_limits.hpp"

#include <fmt/format.h>

namespace mirel::gtk {
namespace {

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void GtkApp::listen_for_messages(GtkWin& w) {
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm.get(), kHandlerName, nullptr);
  g_signal_connect(w.ucm.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(&GtkApp::on_message), &w);
}

void GtkApp::stop_listening(GtkWin& w) {
  g_signal_handlers_disconnect_by_data(w.ucm.get(), &w);
  if (w.local_content) webkit_user_content_manager_unregister_script_message_handler(w.ucm.get(), kHandlerName);
}

gboolean GtkApp::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  w->app->page_message(*w, value, reply);
  return TRUE;
}

void GtkApp::page_message(GtkWin& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply may be answered from any thread; its references travel bare and only the
  // main thread adopts them (a task the closed queue drops keeps them).
  using ReplyRef = detail::GRef<WebKitScriptMessageReply>;
  JSCContext* ctx = detail::ref_object(jsc_value_get_context(value)).release();
  WebKitScriptMessageReply* held = ReplyRef::ref(reply).release();
  Reply r = detail::make_reply([q = queue_, held, ctx](json env) {
    std::string text = env.dump(-1, ' ', false, kJsonReplace);
    q->push([held, ctx, text = std::move(text)] {
      auto answer = ReplyRef::adopt(held);
      auto context = detail::adopt_object(ctx);
      auto v = detail::adopt_object(jsc_value_new_string(context.get(), text.c_str()));
      webkit_script_message_reply_return_value(answer.get(), v.get());
    });
  });

  json msg;
  if (jsc_value_is_string(value)) {
    detail::GCharPtr text(jsc_value_to_string(value));
    auto parsed = dravik::rt::parse_json_bounded(text ? text.get() : "");
    if (!parsed && parsed.error().too_deep()) {
      r.reject(parsed.error().display());
      return;
    }
    if (parsed) msg = std::move(*parsed);
  }
  const json* cmd = msg.is_object() ? &msg["cmd"] : nullptr;
  const json* token = msg.is_object() && msg.contains("token") ? &msg["token"] : nullptr;
  if (!cmd || !cmd->is_string()) {
    r.reject("Malformed command message");
    return;
  }
  // Only the global script of the top frame knows the token: a frame inside the page
  // cannot speak for it.
  if (!token || !token->is_string() || !same_token(token->get<std::string>(), w.token)) {
    r.reject(fmt::format("Command {} not allowed from this frame", cmd->get<std::string>()));
    return;
  }
  const char* u = webkit_web_view_get_uri(w.view);
  std::string page = u ? u : "";
  std::string doc = msg.contains("doc") && msg["doc"].is_string() ? msg["doc"].get<std::string>() : "";
  Invoke inv{cmd->get<std::string>(),
             msg.contains("args") ? msg["args"] : json(nullptr),
             w.label,
             w.window_label,
             page,
             is_local_url(page, config_.dev_url),
             std::move(r)};
  router_.dispatch(std::move(inv), doc);
}

}  // namespace mirel::gtk
