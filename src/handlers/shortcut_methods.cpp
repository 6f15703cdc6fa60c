/*
 * Turns accelerator texts such as "Ctrl+Shift+K" into global hot keys and reports their presses
 * and releases to the engine. One thread, running ShortcutService::run, creates and uses the
 * native hot-key object; the handlers reach it only through a queue guarded by a mutex.
 * Registering waits a limited time for a receipt, while unregistering is queued and answered at
 * once. The thread's two maps, text to accelerator and id to text, are local to run and need no
 * lock. An event travels back from id to text and out through emit_.
 */
#include "handlers/shortcut_methods.hpp"

#include <unordered_map>

#include "core/shell_log.hpp"
#include "common/utf8.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

using mirel::HotKeyKey;

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}
std::string ascii_upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

// Expects lower-case text, as parse_accelerator passes it; several spellings share one modifier.
std::optional<uint32_t> modifier_of(const std::string& lower) {
  if (lower == "alt") return kAccAlt;
  if (lower == "ctrl" || lower == "control") return kAccControl;
  if (lower == "shift") return kAccShift;
  if (lower == "cmd" || lower == "command" || lower == "meta" || lower == "super" || lower == "win") return kAccSuper;
  return std::nullopt;
}

// Expects upper-case text. Single letters and digits are handled first, so "F" alone is the letter
// and only longer texts reach the function-key branch.
std::optional<HotKeyKey> key_of(const std::string& u) {
  // Counts on the letters, the digits and the function keys each being consecutive in HotKeyKey.
  auto k = [](HotKeyKey base, int off) { return static_cast<HotKeyKey>(static_cast<int>(base) + off); };
  if (u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z') return k(HotKeyKey::A, u[0] - 'A');
  if (u.size() == 1 && u[0] >= '0' && u[0] <= '9') return k(HotKeyKey::Digit0, u[0] - '0');
  // Accepts F1 to F12. For "F11" n = 10 + 1 = 11, which is offset 10 from F1; "F13" and "F20" are
  // refused inside, and "F0" falls through to the table, which lacks it.
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F' && u[1] >= '1' && u[1] <= '9') {
    int n = u[1] - '0';
    if (u.size() == 3) {
      if (u[1] != '1' || u[2] < '0' || u[2] > '2') return std::nullopt;
      n = 10 + (u[2] - '0');
    }
    return k(HotKeyKey::F1, n - 1);
  }
  // There is no entry for the plus sign itself, because parse_accelerator splits the text at it.
  static const std::unordered_map<std::string, HotKeyKey> named = {
      {"UP", HotKeyKey::Up},
      {"DOWN", HotKeyKey::Down},
      {"LEFT", HotKeyKey::Left},
      {"RIGHT", HotKeyKey::Right},
      {"HOME", HotKeyKey::Home},
      {"END", HotKeyKey::End},
      {"PAGEUP", HotKeyKey::PageUp},
      {"PAGEDOWN", HotKeyKey::PageDown},
      {"INSERT", HotKeyKey::Insert},
      {"DELETE", HotKeyKey::Delete},
      {"BACKSPACE", HotKeyKey::Backspace},
      {"TAB", HotKeyKey::Tab},
      {"ENTER", HotKeyKey::Enter},
      {"RETURN", HotKeyKey::Enter},
      {"ESC", HotKeyKey::Escape},
      {"ESCAPE", HotKeyKey::Escape},
      {"SPACE", HotKeyKey::Space},
      {"CAPSLOCK", HotKeyKey::CapsLock},
      {"MINUS", HotKeyKey::Minus},
      {"-", HotKeyKey::Minus},
      {"EQUAL", HotKeyKey::Equal},
      {"=", HotKeyKey::Equal},
      {"COMMA", HotKeyKey::Comma},
      {",", HotKeyKey::Comma},
      {"PERIOD", HotKeyKey::Period},
      {".", HotKeyKey::Period},
      {"SLASH", HotKeyKey::Slash},
      {"/", HotKeyKey::Slash},
      {"SEMICOLON", HotKeyKey::Semicolon},
      {";", HotKeyKey::Semicolon},
      {"QUOTE", HotKeyKey::Quote},
      {"'", HotKeyKey::Quote},
      {"BACKQUOTE", HotKeyKey::Backquote},
      {"`", HotKeyKey::Backquote},
      {"BACKSLASH", HotKeyKey::Backslash},
      {"\\", HotKeyKey::Backslash},
      {"BRACKETLEFT", HotKeyKey::BracketLeft},
      {"[", HotKeyKey::BracketLeft},
      {"BRACKETRIGHT", HotKeyKey::BracketRight},
      {"]", HotKeyKey::BracketRight},
  };
  auto it = named.find(u);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

// Translates bit by bit, so the accelerator's modifier bits, which are also part of its id, need
// not match the library's values.
uint32_t hot_mods(uint32_t acc) {
  uint32_t m = 0;
  if (acc & kAccAlt) m |= mirel::kHotAlt;
  if (acc & kAccControl) m |= mirel::kHotControl;
  if (acc & kAccShift) m |= mirel::kHotShift;
  if (acc & kAccSuper) m |= mirel::kHotSuper;
  return m;
}

nlohmann::json gsc_frame(const char* event, const std::string& text) {
  nlohmann::json f = nlohmann::json::object();
  f["t"] = "cb";
  f["id"] = "gsc";
  f["event"] = event;
  f["args"] = nlohmann::json::array({text});
  return f;
}

asio::awaitable<Outcome> gsc_register(std::shared_ptr<HandlerContext> c, json p) {
  std::string text = text_or(p, "accelerator");
  // The local shared_ptr keeps the service alive until the pool job is done, even if the context
  // lets go of it meanwhile.
  std::shared_ptr<ShortcutService> svc = c->shortcuts.load();
  if (!svc) co_return json("gsc 事件泵未启动");
  ShortcutService& s = *svc;
  IoPool& pool = pool_of(*c);
  // The receipt wait blocks a thread of the blocking pool, never the bridge's.
  auto r = co_await run_blocking(pool.blocking_pool(), [&s, &text] { return s.register_shortcut(text); });
  // Success and failure are both plain text in the reply, "ok" or the reason; the engine gets no
  // error for a refused shortcut.
  co_return json(r ? *r : r.error());
}

asio::awaitable<Outcome> gsc_unregister(std::shared_ptr<HandlerContext> c, json p) {
  // Only queues the request, so the null reply may arrive before the key is released. Without a
  // service there is nothing to release.
  if (auto s = c->shortcuts.load()) s->unregister_shortcut(text_or(p, "accelerator"));
  co_return json(nullptr);
}

asio::awaitable<Outcome> gsc_unregister_all(std::shared_ptr<HandlerContext> c, json) {
  if (auto s = c->shortcuts.load()) s->unregister_all_shortcuts();
  co_return json(nullptr);
}

}  // namespace

// Parts may come in any order and case, with white space around them. Empty parts are skipped, one
// unknown part rejects the whole text, and of several keys the last one counts.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::optional<HotKeyKey> key;
  std::size_t start = 0;
  // The bound includes the end, so after a trailing plus, as in "Ctrl+" with start = 5, the empty
  // rest is still a valid substring and ends the loop.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    part = rt::trim_unicode_space(part);
    if (!part.empty()) {
      if (auto m = modifier_of(ascii_lower(part))) {
        a.modifiers |= *m;
      } else if (auto k = key_of(ascii_upper(part))) {
        key = k;
      } else {
        return std::nullopt;
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone, or empty text, make no shortcut.
  if (!key) return std::nullopt;
  a.key = static_cast<uint8_t>(*key);
  // The shift binds tighter than the OR: the key fills the low 8 bits and the modifiers start at
  // bit 16. Modifiers of 3 with key 10 would give 3 * 65536 + 10 = 196618.
  a.id = a.modifiers << 16 | a.key;
  return a;
}

ShortcutService::ShortcutService(HotKeysFactory factory, Emit emit, std::chrono::milliseconds receipt_wait)
    : factory_(std::move(factory)), emit_(std::move(emit)), receipt_wait_(receipt_wait) {
  // Started in the body, once the factory, the emitter and the wait are set, because run uses the
  // factory straight away.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

ShortcutService::~ShortcutService() {
  // The loop looks at the stop request once per turn, so the join can last as long as the request
  // in hand or one 50 ms event wait.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool ShortcutService::send(Request r) {
  // closed_ is tested under the same lock that run holds to set it, so no request slips in after
  // the queue has been closed.
  std::lock_guard g(m_);
  if (closed_) return false;
  queue_.push_back(std::move(r));
  return true;
}

std::optional<ShortcutService::Request> ShortcutService::take() {
  // The lock covers only the removal; the native calls run without it and do not hold up senders.
  std::lock_guard g(m_);
  if (queue_.empty()) return std::nullopt;
  Request r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

std::string ShortcutService::register_shortcut(const std::string& accelerator) {
  auto receipt = std::make_shared<std::promise<std::string>>();
  // The future must be taken before the promise moves into the request.
  auto answer = receipt->get_future();
  if (!send(Register{accelerator, std::move(receipt)})) return "gsc 事件泵通道断开";
  // The limit includes the time spent in the queue. A timeout withdraws nothing: the request keeps
  // its promise alive and may still be carried out later.
  if (answer.wait_for(receipt_wait_) != std::future_status::ready) return "gsc 回执超时（泵未就绪或忙碌）";
  try {
    return answer.get();
  } catch (const std::future_error&) {  // the thread dropped the receipt unanswered
    return "gsc 回执超时（泵未就绪或忙碌）";
  }
}

void ShortcutService::unregister_shortcut(const std::string& accelerator) { (void)send(Unregister{accelerator}); }

void ShortcutService::unregister_all_shortcuts() { (void)send(UnregisterAll{}); }

void ShortcutService::run(std::stop_token st) {
  // Called on this thread, so the native object is created, used and destroyed on the same one.
  auto made = factory_();
  if (!made) {
    console_err_line("[gsc] 全局热键管理器初始化失败: {}(全局热键不可用)", made.error());
    std::lock_guard g(m_);
    closed_ = true;
    queue_.clear();  // their receipts break: the callers see the channel gone
    return;
  }
  std::unique_ptr<mirel::HotKeys> hk = std::move(*made);
  // Both maps change together: by_text finds repeats and what to release, by_id names the text of
  // an incoming event.
  std::unordered_map<std::string, Accelerator> by_text;
  std::unordered_map<uint32_t, std::string> by_id;
  while (!st.stop_requested()) {
    // Requests go before events: each turn that finds one ends with continue, so the queue is
    // empty before the next event is awaited.
    if (auto req = take()) {
      if (auto* r = std::get_if<Register>(&*req)) {
        std::string receipt = "ok";
        // A text already registered gets "ok" again without a second grab.
        if (!by_text.contains(r->text)) {
          if (auto a = parse_accelerator(r->text); !a) {
            console_line("[gsc] 无法解析 accelerator: {}", r->text);
            receipt = "accelerator 无法解析";
          } else if (auto g = hk->grab(a->id, hot_mods(a->modifiers), static_cast<mirel::HotKeyKey>(a->key)); !g) {
            console_line("[gsc] 注册失败 {}: {}", r->text, g.error());
            receipt = fmt::format("native 注册被拒: {}（多半被其他程序占用）", g.error());
          } else {
            // Entered only after the grab succeeded, so a refusal leaves both maps as they were.
            by_id[a->id] = r->text;
            by_text[r->text] = *a;
            console_line("[gsc] 已注册 {}", r->text);
          }
        }
        r->receipt->set_value(std::move(receipt));
      } else if (auto* u = std::get_if<Unregister>(&*req)) {
        if (auto it = by_text.find(u->text); it != by_text.end()) {
          hk->ungrab(it->second.id);
          // The id is read through the iterator, so this must come before by_text.erase
          // invalidates it.
          by_id.erase(it->second.id);
          by_text.erase(it);
        }
      } else {
        auto all = std::move(by_text);
        // A moved-from map is valid but its content is unspecified; clearing makes it surely empty
        // before reuse.
        by_text.clear();
        for (auto& [text, a] : all) hk->ungrab(a.id);
        by_id.clear();
      }
      continue;
    }
    // The 50 ms limit is also the longest a new request or a stop waits while no key is pressed.
    auto ev = hk->next_event(std::chrono::milliseconds(50));
    if (!ev) continue;
    if (ev->pressed) console_line("[gsc] WM_HOTKEY id={}", ev->id);
    auto it = by_id.find(ev->id);
    // An event may still arrive for a key released just before; its id is no longer known and it
    // is dropped.
    if (it == by_id.end()) continue;
    const char* name = ev->pressed ? "triggered" : "released";
    console_line("[gsc] {} {}", name, it->second);
    emit_(gsc_frame(name, it->second));
  }
  std::lock_guard g(m_);
  closed_ = true;
}

void add_shortcut_methods(MethodTable& t) {
  t.add("gsc.register", gsc_register);
  t.add("gsc.unregister", gsc_unregister);
  t.add("gsc.unregisterAll", gsc_unregister_all);
}

}  // namespace dravik::handlers
