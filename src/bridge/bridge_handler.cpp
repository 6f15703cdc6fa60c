// The webview command handler as registered with the application.
#include <mirel/app.hpp>

#include "bridge/bridge_commands.hpp"

namespace dravik {

// The handler shares ownership of the bridge but only references `pool`, which must outlive it.
// The reply is copied into the callback, so answering does not depend on `inv` still existing
// after the handler returns.
mirel::InvokeHandler make_invoke_handler(std::shared_ptr<Bridge> b, IoPool& pool) {
  return [b = std::move(b), &pool](mirel::Invoke& inv) -> bool {
    mirel::Reply reply = inv.reply;
    return run_webview_command(b, pool, CommandCall{inv.cmd, inv.args, inv.webview_label, inv.window_label},
                               [reply](std::expected<json, json> r) {
                                 if (r) reply.resolve(std::move(*r));
                                 else reply.reject(std::move(r.error()));
                               });
  };
}

}  // namespace dravik
