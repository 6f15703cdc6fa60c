// clip.readText, clip.writeText, clip.clear: the clipboard's text.
#include <mirel/clipboard.hpp>

#include "common/utf8.hpp"
#include "handlers/clipboard_methods.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/main_oneshot.hpp"
#include "handlers/params.hpp"
#include "core/shell_log.hpp"

namespace dravik::handlers {

namespace {

mirel::Clipboard& clipboard_of(HandlerContext& c) {
  if (!c.clipboard) fatal("AppHandle 未就绪");
  return *c.clipboard;
}

// The common prefix of the write and clear failures; a failed read gets its texts from
// clipboard_text_outcome instead.
std::string unknown_error(std::string_view what) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", what);
}

// The clipboard answers a read through a callback, so main_oneshot is used to suspend until done
// delivers the bytes; write and clear return their result directly and use on_main.
asio::awaitable<Outcome> clip_read(std::shared_ptr<HandlerContext> c, json) {
  mirel::App& app = app_of(*c);
  mirel::Clipboard& cb = clipboard_of(*c);
  auto bytes = co_await main_oneshot<std::optional<std::string>>(
      app, [&cb](std::function<void(std::optional<std::string>)> done) { cb.read_utf8(std::move(done)); });
  co_return clipboard_text_outcome(bytes);
}

asio::awaitable<Outcome> clip_write(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Clipboard& cb = clipboard_of(*c);
  std::string text = text_or(p, "text");
  // The lambda may borrow text because it lives in the coroutine frame until the awaited call has
  // returned.
  bool ok = co_await on_main(app, [&cb, &text] { return cb.write_text(text); });
  if (!ok) co_return std::unexpected(unknown_error("Could not place the specified text to the clipboard"));
  co_return json(nullptr);
}

asio::awaitable<Outcome> clip_clear(std::shared_ptr<HandlerContext> c, json) {
  mirel::App& app = app_of(*c);
  mirel::Clipboard& cb = clipboard_of(*c);
  bool ok = co_await on_main(app, [&cb] { return cb.clear(); });
  if (!ok) co_return std::unexpected(unknown_error("failed to clear clipboard"));
  co_return json(nullptr);
}

}  // namespace

// Only a missing value counts as nothing to read; text that is present but empty succeeds with "".
Outcome clipboard_text_outcome(const std::optional<std::string>& bytes) {
  if (!bytes)
    return std::unexpected(
        std::string("The clipboard contents were not available in the requested format or the clipboard is empty."));
  // Without a NUL, find gives npos and substr keeps everything. "ab", NUL, "cd" becomes "ab", and
  // bytes after the NUL cannot fail the check below.
  std::string text = bytes->substr(0, bytes->find('\0'));
  // By default nlohmann::json throws when it serialises invalid UTF-8, so such text has to become
  // an error before it enters a reply.
  if (!rt::valid_utf8(text))
    return std::unexpected(
        std::string("The image or the text that was about the be transferred to/from the clipboard could not be "
                    "converted to the appropriate format."));
  return json(std::move(text));
}

void add_clipboard_methods(MethodTable& t) {
  t.add("clip.readText", clip_read);
  t.add("clip.writeText", clip_write);
  t.add("clip.clear", clip_clear);
}

}  // namespace dravik::handlers
