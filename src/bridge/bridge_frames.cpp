/*
 * Translates between JSON objects and the bridge's typed frames in both directions. Incoming text
 * passes a bounded parse, then a dispatch on "t" that fills one alternative of EngineFrame; the
 * read loop in run_connection acts on that alternative. Small lookup helpers carry the tolerance
 * rules: a missing or wrongly typed field yields a default instead of rejecting the frame.
 * Outgoing frames are built as plain JSON values and become text in frame_text. Nothing here holds
 * state, so calls need no order.
 */
#include "bridge/bridge_frames.hpp"

#include "common/json_limits.hpp"

namespace dravik {

json iresp_default_err() { return json{{"message", "sidecar ipc 失败"}, {"name", "Error"}}; }

// The unsigned test comes first because the library also reports unsigned values as integers;
// reading them as int64_t would turn ids above 2^63-1 negative, and so into 0. A stored -5 gives
// 0.
uint64_t frame_uint(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;  // floats (7.0, 1e2), texts, anything else
}

namespace {

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of the wrong type counts as missing, but an empty string is kept and does not take the
// default.
std::string text_or(const json& obj, const char* key, std::string_view dflt) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(dflt);
}

// Strictly boolean: "ok": 1 or "ok": "true" counts as failure, so the caller takes the error
// branch.
bool ok_true(const json& obj) {
  const json* v = member(obj, "ok");
  return v && v->is_boolean() && v->get<bool>();
}

json any_or_null(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v ? *v : json(nullptr);
}

}  // namespace

std::optional<EngineFrame> parse_engine_frame(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const json* t = member(v, "t");
  if (!t || !t->is_string()) return std::nullopt;
  const auto& kind = t->get_ref<const std::string&>();

  // The cast keeps the low 32 bits, so 4294967297 becomes 1. A result of 0 makes run_connection
  // skip its comparison with the registered pid.
  if (kind == "hello") return HelloFrame{static_cast<uint32_t>(frame_uint(v, "pid"))};
  if (kind == "req") return ReqFrame{frame_uint(v, "id"), text_or(v, "cmd", ""), any_or_null(v, "p")};
  if (kind == "resp") {
    RespFrame f{frame_uint(v, "id"), json(nullptr)};
    if (ok_true(v)) f.result = any_or_null(v, "result");
    else f.result = std::unexpected(text_or(v, "err", kRespDefaultErr));
    return f;
  }
  if (kind == "iresp") {
    IrespFrame f{frame_uint(v, "id"), json(nullptr)};
    if (ok_true(v)) {
      f.result = any_or_null(v, "result");
    } else {
      const json* e = member(v, "err");
      // The error may be any JSON value, an explicit null included, and is passed on unchanged.
      f.result = std::unexpected(e ? *e : iresp_default_err());  // only a missing "err" takes the default
    }
    return f;
  }
  if (kind == "presq") {
    PresqFrame f{frame_uint(v, "id"), json(nullptr)};
    if (ok_true(v)) f.result = any_or_null(v, "result");
    else f.result = std::unexpected(text_or(v, "err", kPresqDefaultErr));
    return f;
  }
  if (kind == "event") {
    EventFrame f;
    const json* w = member(v, "window");
    // A window that is not text stays nullopt, which remains distinct from an empty label.
    if (w && w->is_string()) f.window = w->get<std::string>();
    f.channel = text_or(v, "channel", "");
    const json* a = member(v, "args");
    // Present args are copied as they are, even when they are not an array.
    f.args = a ? *a : json::array();
    return f;
  }
  if (kind == "cb") {
    const json* id = member(v, "id");
    const json* ev = member(v, "event");
    if (id && id->is_string() && *id == "app" && ev && ev->is_string() && *ev == "quit") return QuitFrame{};
    return std::nullopt;
  }
  return std::nullopt;  // "bye", "send", "ipc", "preq", "wincb" and unknown kinds
}

std::optional<EngineFrame> parse_engine_frame(std::string_view text, std::string* refusal) {
  auto v = rt::parse_json_bounded(text);
  if (!v) {
    // Only excessive depth fills `refusal`; other parse errors leave it untouched, so
    // run_connection drops those without a log line.
    if (refusal && v.error().too_deep()) *refusal = v.error().display();
    return std::nullopt;
  }
  return parse_engine_frame(*v);
}

// The default error handler would throw on invalid UTF-8; replace substitutes U+FFFD, so such a
// string still gets sent.
std::string frame_text(const json& frame) { return frame.dump(-1, ' ', false, json::error_handler_t::replace); }

json frame_bye(std::string_view reason) { return json{{"t", "bye"}, {"reason", reason}}; }

// Exactly one of "result" and "err" is present, matching "ok"; `id` must be the one from the
// request being answered.
json frame_resp(uint64_t id, const std::expected<json, std::string>& result) {
  if (result) return json{{"t", "resp"}, {"id", id}, {"ok", true}, {"result", *result}};
  return json{{"t", "resp"}, {"id", id}, {"ok", false}, {"err", result.error()}};
}

json frame_req(uint64_t id, std::string_view cmd, json p) {
  return json{{"t", "req"}, {"id", id}, {"cmd", cmd}, {"p", std::move(p)}};
}

json frame_send(std::string_view channel, json args, std::string_view origin) {
  return json{{"t", "send"}, {"channel", channel}, {"args", std::move(args)}, {"origin", origin}};
}

json frame_ipc(uint64_t id, std::string_view channel, json args, std::string_view origin) {
  return json{{"t", "ipc"}, {"id", id}, {"channel", channel}, {"args", std::move(args)}, {"origin", origin}};
}

json frame_preq(uint64_t id, std::string_view scheme, std::string_view url, std::string_view method, json headers) {
  return json{{"t", "preq"}, {"id", id},         {"scheme", scheme},
              {"url", url},  {"method", method}, {"headers", std::move(headers)}};
}

json frame_cb(std::string_view id, std::string_view event, json args) {
  return json{{"t", "cb"}, {"id", id}, {"event", event}, {"args", std::move(args)}};
}

json frame_wincb(std::string_view label, std::string_view event, json args) {
  return json{{"t", "wincb"}, {"label", label}, {"event", event}, {"args", std::move(args)}};
}

json frame_wincb_closed(std::string_view label) { return json{{"t", "wincb"}, {"label", label}, {"event", "closed"}}; }

}  // namespace dravik
