// The command and event routing both backends share: replies, admission, the
// built-in event and app commands, and the page listeners of every webview.
// Main thread only, except the Reply and responder objects it makes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mirel/app.hpp>

#include "base/main_queue.hpp"

namespace mirel::detail {

// A Reply whose envelope ({ok, value} or {ok, error}) goes to send exactly once.
// send may run on any thread; it usually queues the delivery on the main thread.
// A Reply dropped unanswered sends {ok: false, error: "no reply"}.
Reply make_reply(std::function<void(json envelope)> send);

// A responder that finishes once; a dropped one answers no_response().
SchemeResponder make_responder(std::function<void(SchemeResponse)> finish);

class Router {
 public:
  // How a page's own emit reaches the app (App::emit).
  using EmitFn = std::function<void(std::string_view event, const json& payload, std::string_view target)>;

  Router(const AppConfig& cfg, EmitFn emit) : cfg_(cfg), emit_(std::move(emit)) {}

  void set_admission(AdmissionFn fn) { admission_ = std::move(fn); }
  void set_handler(InvokeHandler fn) { handler_ = std::move(fn); }

  // One command from a page. `doc` names the page's document: listeners belong to the
  // document that registered them, and a webview's new document replaces the old one's.
  void dispatch(Invoke inv, std::string_view doc);

  // The webview is gone: its listeners go too.
  void forget(std::string_view webview_label);

  // Where an emit goes: for each webview with listeners of `event` that `target` names
  // (its own or its window's label; empty names all) and `eligible` admits, the
  // message {event, payload, ids, doc} for its page's dispatch function.
  std::vector<std::pair<std::string, json>> route_emit(std::string_view event, const json& payload,
                                                       std::string_view target,
                                                       const std::function<bool(const std::string&)>& eligible) const;

  // The listener ids a webview has for an event (tests and diagnostics).
  std::vector<uint64_t> listeners(std::string_view webview_label, std::string_view event) const;

 private:
  struct PageListeners {
    std::string window_label;
    std::string doc;
    std::map<uint64_t, std::string> events;  // listener id -> event name
  };
  void builtin_event(const Invoke& inv, std::string_view doc, std::string_view command);

  const AppConfig& cfg_;
  EmitFn emit_;
  AdmissionFn admission_;
  InvokeHandler handler_;
  std::map<std::string, PageListeners, std::less<>> pages_;
};

}  // namespace mirel::detail
