// The engine's requests: a table from method name to handler. Each area adds its
// rows; a name that is not in the table is logged as a gap and refused.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handlers/context.hpp"

namespace dravik::handlers {

// Handlers are coroutines. A lambda handed to run_blocking or on_main inside a co_await
// captures by reference only (the frame's locals outlive the wait): g++ 12 destroys
// some temporaries of a co_await operand twice, which a by-value capture with a
// destructor (a string, a shared_ptr) does not survive. Likewise every parameter of a
// handler coroutine has a name: g++ 12 loses track of an unnamed one's copy.
using Method = std::function<asio::awaitable<Outcome>(std::shared_ptr<HandlerContext> ctx, json params)>;

class MethodTable {
 public:
  // A name may be added once; a second row for it is a programming error (fatal).
  void add(std::string name, Method m);
  const Method* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, Method, std::less<>> rows_;
};

// The rows of each area.
void add_app_methods(MethodTable& t);
void add_runtime_methods(MethodTable& t);
void add_window_methods(MethodTable& t);
void add_eval_methods(MethodTable& t);
void add_tab_methods(MethodTable& t);
void add_display_methods(MethodTable& t);
void add_clipboard_methods(MethodTable& t);
void add_shortcut_methods(MethodTable& t);
void add_capture_methods(MethodTable& t);
void add_dialog_methods(MethodTable& t);
void add_menu_methods(MethodTable& t);
void add_tray_methods(MethodTable& t);
void add_notify_methods(MethodTable& t);
void add_shell_ops(MethodTable& t);

// The complete table, built once.
const MethodTable& method_table();

// Runs one request against ctx. Unknown names: "[handlers] 未覆盖 cmd: {}(SHIM-GAPS)"
// and the error "unknown bridge command: {}".
asio::awaitable<Outcome> dispatch(std::shared_ptr<HandlerContext> ctx, std::string method, json params);

}  // namespace dravik::handlers
