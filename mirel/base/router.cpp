/*
 * Answers calls from pages: dispatch() puts a call through the admission check, serves the event
 * and application commands itself and gives the others to handler_. The event commands keep
 * pages_, a record per webview of its document and listener ids, which route_emit() and
 * listeners() read to find the receivers. Replies go through a shared state that sends one answer
 * at most, and a failure when the last copy goes without one.
 */
#include "base/router.hpp"

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/util.hpp"

namespace mirel {

struct Reply::State {
  std::atomic<bool> done{false};
  std::function<void(json)> send;
  void finish(json envelope) {
    // The atomic exchange lets the first answer win even when two threads answer at once; later
    // ones are dropped silently.
    if (done.exchange(true)) return;
    if (send) send(std::move(envelope));
  }
  // Runs when the last Reply copy is gone. After a resolve or reject, done is already set and
  // nothing more is sent.
  ~State() { finish(json{{"ok", false}, {"error", "no reply"}}); }
};

void Reply::resolve(json value) const {
  if (s_) s_->finish(json{{"ok", true}, {"value", std::move(value)}});
}

void Reply::reject(json error) const {
  if (s_) s_->finish(json{{"ok", false}, {"error", std::move(error)}});
}

namespace detail {

Reply make_reply(std::function<void(json envelope)> send) {
  auto s = std::make_shared<Reply::State>();
  s->send = std::move(send);
  return Reply(std::move(s));
}

namespace {

// The once-only scheme of Reply::State for scheme responses. An answer passes through sanitized()
// before it reaches finish, the default one from the destructor included.
struct ResponderState {
  std::atomic<bool> done{false};
  std::function<void(SchemeResponse)> finish;
  void answer(SchemeResponse r) {
    if (done.exchange(true)) return;
    if (finish) finish(sanitized(std::move(r)));
  }
  ~ResponderState() { answer(no_response()); }
};

// The named argument `key` of a built-in command as text, when it is one.
const std::string* text_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
}

// Takes a non-negative integer whether the JSON value is stored signed or unsigned: 7 gives 7,
// while -1, 7.0 and "7" give nothing.
std::optional<uint64_t> id_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

json payload_arg(const json& args) {
  if (!args.is_object()) return nullptr;
  auto it = args.find("payload");
  return it == args.end() ? json(nullptr) : *it;
}

}  // namespace

SchemeResponder make_responder(std::function<void(SchemeResponse)> finish) {
  auto s = std::make_shared<ResponderState>();
  s->finish = std::move(finish);
  // The responder's copies share s, so dropping the last of them unanswered sends no_response().
  return [s](SchemeResponse r) { s->answer(std::move(r)); };
}

void Router::dispatch(Invoke inv, std::string_view doc) {
  // A copy of its own keeps the reply usable in the error paths, whatever handler_ does with inv.
  // It also holds back the "no reply" answer until dispatch() has returned.
  const Reply reply = inv.reply;
  try {
    std::optional<std::string> refusal;
    // When set, admission_ decides alone, for local pages too. A text refuses the call and an
    // empty optional admits it.
    if (admission_) {
      refusal = admission_(inv);
    } else if (!inv.local) {
      // Without an access list only the application's own pages may call in.
      refusal = fmt::format("Command {} not allowed by ACL", inv.cmd);
    }
    if (refusal) {
      reply.reject(*refusal);
      return;
    }
    std::string_view cmd = inv.cmd;
    if (cmd.starts_with("plugin:event|")) {
      // 13 is the length of "plugin:event|", so "plugin:event|listen" passes on "listen".
      builtin_event(inv, doc, cmd.substr(13));
      return;
    }
    if (cmd == "plugin:app|version") return reply.resolve(cfg_.version);
    if (cmd == "plugin:app|name") return reply.resolve(cfg_.product_name);
    if (cmd == "plugin:app|identifier") return reply.resolve(cfg_.identifier);
    // Comes after the built-in names: what is left under this prefix never reaches handler_, so an
    // application command cannot be named that way.
    if (cmd.starts_with("plugin:")) {
      reply.reject(fmt::format("Command {} is not supported", inv.cmd));
      return;
    }
    std::string name = inv.cmd;
    // False from the handler means that it does not know the command. After true, answering is up
    // to whoever holds the reply, now or later.
    if (!handler_ || !handler_(inv)) reply.reject(fmt::format("Command {} not found", name));
  } catch (const std::exception& e) {
    reply.reject(fmt::format("Command {} failed: {}", inv.cmd, e.what()));
  } catch (...) {
    reply.reject(fmt::format("Command {} failed", inv.cmd));
  }
}

void Router::builtin_event(const Invoke& inv, std::string_view doc, std::string_view command) {
  const Reply& reply = inv.reply;
  const std::string* event = text_arg(inv.args, "event");
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    reply.reject(fmt::format("Command {} is not supported", inv.cmd));
    return;
  }
  if (!event || !valid_name(*event)) {
    reply.reject("Event name must be non-empty and hold only A-Z, a-z, 0-9, '-', '/', ':' and '_'");
    return;
  }
  if (command == "listen") {
    auto id = id_arg(inv.args, "handler");
    if (!id) {
      reply.reject("A listener needs a numeric \"handler\" id");
      return;
    }
    auto& page = pages_[inv.webview_label];
    if (page.doc != doc) {  // a new document in this webview: the old page's listeners are gone
      page.events.clear();
      page.doc = std::string(doc);
    }
    page.window_label = inv.window_label;
    // The page's handler id doubles as the event id that unlisten takes back. Listening again with
    // the same id replaces the event name.
    page.events[*id] = *event;
    reply.resolve(*id);
  } else if (command == "unlisten") {
    auto id = id_arg(inv.args, "eventId");
    if (!id) {
      reply.reject("Unlisten needs a numeric \"eventId\"");
      return;
    }
    auto it = pages_.find(inv.webview_label);
    // The document must match, so a late unlisten from a page already replaced cannot remove a
    // listener of the new one with the same id. The call resolves either way.
    if (it != pages_.end() && it->second.doc == doc) it->second.events.erase(*id);
    reply.resolve(nullptr);
  } else if (command == "emit") {
    emit_(*event, payload_arg(inv.args), {});
    reply.resolve(nullptr);
  } else {  // emit_to: the target is a label, or an object with one
    std::string target;
    if (const std::string* t = text_arg(inv.args, "target")) {
      target = *t;
    } else if (inv.args.contains("target") && inv.args["target"].is_object()) {
      if (const std::string* t2 = text_arg(inv.args["target"], "label")) target = *t2;
    }
    // An empty target means no restriction in route_emit(), so letting it through would turn a
    // directed event into a broadcast.
    if (target.empty()) {
      reply.reject("emit_to needs a target label");
      return;
    }
    emit_(*event, payload_arg(inv.args), target);
    reply.resolve(nullptr);
  }
}

void Router::forget(std::string_view webview_label) {
  auto it = pages_.find(webview_label);
  if (it != pages_.end()) pages_.erase(it);
}

std::vector<std::pair<std::string, json>> Router::route_emit(
    std::string_view event, const json& payload, std::string_view target,
    const std::function<bool(const std::string&)>& eligible) const {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& [label, page] : pages_) {
    // A target may name a webview or a window: with webviews "a" and "b" in window "main", "a"
    // picks one and "main" both.
    if (!target.empty() && label != target && page.window_label != target) continue;
    json ids = json::array();
    for (const auto& [id, name] : page.events) {
      if (name == event) ids.push_back(id);
    }
    // eligible() is asked last, only for a webview that has a listener for this event.
    if (ids.empty() || !eligible(label)) continue;
    // One message per webview carries all matching ids, along with the document that registered
    // them.
    out.emplace_back(label, json{{"event", event}, {"payload", payload}, {"ids", std::move(ids)}, {"doc", page.doc}});
  }
  return out;
}

std::vector<uint64_t> Router::listeners(std::string_view webview_label, std::string_view event) const {
  std::vector<uint64_t> out;
  auto it = pages_.find(webview_label);
  if (it == pages_.end()) return out;
  for (const auto& [id, name] : it->second.events) {
    if (name == event) out.push_back(id);
  }
  return out;
}

}  // namespace detail
}  // namespace mirel
