// shell.openPath, shell.openExternal, shell.showItemInFolder and shell.trashItem: the
// desktop's default handlers, the file manager and the trash. (shell.beep does nothing
// and is answered with the application methods.)
#include <mirel/app.hpp>
#include <mirel/shell_ops.hpp>

#include "core/shell_log.hpp"
#include "handlers/main_oneshot.hpp"
#include "handlers/desktop.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace fs = std::filesystem;

namespace {

using Done = std::function<void(std::expected<void, std::string>)>;

mirel::ShellOps& ops_of(HandlerContext& c) {
  if (!c.shell_ops) fatal("桌面操作设施未就绪");
  return *c.shell_ops;
}


// Also true for empty text, as there is no character to find. Only ASCII white space counts.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Uses the error_code overload, so a deleted or unreadable working folder becomes an error value
// and not an exception on the pool thread.
std::expected<fs::path, std::string> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return p;
}

asio::awaitable<Outcome> open_path(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::ShellOps& ops = ops_of(*c);
  // A missing path is passed on as empty text; the desktop's answer to it becomes the reply.
  const std::string path = text_or(p, "path");
  auto r = co_await main_oneshot<std::expected<void, std::string>>(
      app, [&](Done done) { ops.open_path(path, std::move(done)); });
  // A failure is the reply's value, not an error.
  co_return json(r ? std::string() : r.error());
}

asio::awaitable<Outcome> open_external(std::shared_ptr<HandlerContext> c, json p) {
  const std::string url = text_or(p, "url");
  // The scheme is tested before anything else, so a refused URL does not reach the desktop's
  // handler.
  if (!open_external_allowed(url))
    co_return std::unexpected(fmt::format("openExternal 拒绝非 http(s) 的 URL: {}", url));
  mirel::App& app = app_of(*c);
  mirel::ShellOps& ops = ops_of(*c);
  auto r = co_await main_oneshot<std::expected<void, std::string>>(
      app, [&](Done done) { ops.open_uri(url, std::move(done)); });
  if (!r) co_return std::unexpected(fmt::format("openExternal 失败({}): {}", url, r.error()));
  // Success is an empty string, as in open_path, but here a failure is an error reply.
  co_return json(std::string());
}

asio::awaitable<Outcome> show_item_in_folder(std::shared_ptr<HandlerContext> c, json p) {
  const std::string path = text_or(p, "path");
  if (blank(path)) co_return std::unexpected(std::string("showItemInFolder: 路径为空"));
  // The file system is asked on the blocking pool: a stalled mount never holds the bridge.
  auto where = co_await run_blocking(pool_of(*c).blocking_pool(), [&]() -> std::expected<fs::path, int> {
    // The system's file calls stop at a NUL, so the part before it would be tested in place of the
    // full path. Code 1 stands for a path that does not exist, code 2 for one that cannot be made
    // absolute.
    if (path.find('\0') != std::string::npos) return std::unexpected(1);
    std::error_code ec;
    // Follows symbolic links, so a link whose target is gone counts as missing.
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return std::unexpected(1);
    // Prepends the working folder to a relative path but does not resolve links, so the file
    // manager shows the link itself.
    fs::path abs = fs::absolute(path, ec);
    if (ec) return std::unexpected(2);
    return abs;
  });
  // A job that failed to run is tested first, since the inner result may be read only when the
  // outer one holds a value. It gets the same answer as a missing path.
  if (!where || (!*where && where->error() == 1))
    co_return std::unexpected(fmt::format("showItemInFolder: 路径不存在: {}", path));
  if (!*where) co_return std::unexpected(fmt::format("showItemInFolder: ILCreateFromPathW 失败(路径无效): {}", path));
  const std::string absolute = where->value().string();
  mirel::App& app = app_of(*c);
  mirel::ShellOps& ops = ops_of(*c);
  auto r = co_await main_oneshot<std::expected<void, std::string>>(
      app, [&](Done done) { ops.reveal(absolute, std::move(done)); });
  if (!r)
    co_return std::unexpected(
        fmt::format("showItemInFolder: SHOpenFolderAndSelectItems 失败({}): {}", path, r.error()));
  // The reply repeats the path as the engine wrote it, not the absolute form.
  co_return reply_object("ok", true, "path", path);
}

asio::awaitable<Outcome> trash_item(std::shared_ptr<HandlerContext> c, json p) {
  const std::string path = text_or(p, "path");
  if (blank(path)) co_return std::unexpected(std::string("trashItem: 路径为空"));
  mirel::ShellOps& ops = ops_of(*c);
  // Resolving and trashing both run on the blocking pool, in one job. Failures of either step get
  // the same prefix from trash_failure, while a job that could not run is reported apart from
  // them.
  auto job = co_await run_blocking(pool_of(*c).blocking_pool(), [&]() -> std::expected<void, std::string> {
    auto resolved = resolve_trash_path(path, current_dir);
    if (!resolved) return std::unexpected(trash_failure(resolved.error()));
    if (auto r = ops.trash(resolved->string()); !r) return std::unexpected(trash_failure(r.error()));
    return {};
  });
  if (!job) co_return std::unexpected(fmt::format("trashItem 任务调度失败: {}", job.error()));
  if (!*job) co_return std::unexpected(job->error());
  co_return json(nullptr);
}

}  // namespace

bool open_external_allowed(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    // Keeps the index below within the URL when it is shorter than the prefix.
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char ch = url[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// Resolves the parent folder's links but leaves the last name alone, so trashing a link moves the
// link and not its target. The working folder is asked for only when the path is relative: "a/b/"
// in /w becomes /w/a/b.
std::expected<fs::path, std::string> resolve_trash_path(
    std::string_view path, const std::function<std::expected<fs::path, std::string>()>& cwd) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("invalid path: it holds a NUL byte"));
  fs::path p{std::string(path)};
  if (p.is_relative()) {
    auto here = cwd();
    if (!here) return std::unexpected("the current folder cannot be read: " + here.error());
    p = *here / p;
  }
  // A trailing separator names the same item.
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The trim stops at one character, so "///" ends as "/" and is refused as a root below. Without
  // the trim "/w/a/" would have an empty file name and be refused as well.
  p = text;
  const fs::path last = p.filename();
  if (!p.has_parent_path() || last.empty() || p == p.root_path())
    return std::unexpected(fmt::format("the path names a root and has no parent: {}", std::string(path)));
  // Such a path means a folder other than its last part says: "/w/a/.." is /w. Dots further up are
  // fine, as canonical resolves them: "/w/x/../a" gives /w/a if /w/x is a plain folder.
  if (last == "." || last == "..")
    return std::unexpected(
        fmt::format("the path does not name an item (it ends in {}): {}", last.string(), std::string(path)));
  std::error_code ec;
  // The parent must exist for this to succeed; whether the item itself exists is not tested here.
  fs::path parent = fs::canonical(p.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("the parent folder cannot be resolved: {}: {} (os error {})",
                                       p.parent_path().string(), ec.message(), ec.value()));
  return parent / last;
}

std::string trash_failure(std::string_view detail) {
  return fmt::format("An error occurred while moving the item to the trash: {}", detail);
}

void add_shell_ops(MethodTable& t) {
  t.add("shell.openPath", open_path);
  t.add("shell.openExternal", open_external);
  t.add("shell.showItemInFolder", show_item_in_folder);
  t.add("shell.trashItem", trash_item);
}

}  // namespace dravik::handlers
