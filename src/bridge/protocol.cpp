/*
 * Carries a browser request for a custom scheme to the engine and builds the HTTP response from
 * the JSON that comes back. The handler made by make_scheme_handler copies what it needs out of
 * the request and spawns a coroutine, which runs proxy_scheme_request and hands the result to the
 * responder. Request and answer are paired through the bridge's pending_scheme table, keyed by an
 * id drawn from scheme_seq. The remaining functions filter headers, check values and decode the
 * body on the way.
 */
#include "bridge/protocol.hpp"

#include <array>
#include <map>

#include <boost/asio/co_spawn.hpp>

#include "core/io_pool.hpp"

namespace dravik {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Stricter than header_value_ok below: DEL and bytes of 128 and above fail here, so a header with
// UTF-8 text is dropped, not forwarded. An empty value passes.
bool forwardable_value(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

// Accepts the characters HTTP allows in a token; an empty name fails.
bool header_name_ok(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Refusing control characters keeps CR and LF out, which would otherwise end the header line
// early. Bytes of 128 and above pass.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

json scheme_request_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  json out = json::object();
  for (const auto& [name, value] : headers) {
    if (!forwardable_value(value)) continue;
    out[lower(name)] = value;  // a later repeat replaces the earlier value
  }
  return out;
}

// Each four characters give 24 bits, cut into three bytes less one per "=". For example "TWE=" has
// values 19, 22, 4 and gives "Ma", while "TWF=" is refused because its last value, 5, leaves a
// spare bit set. Empty input decodes to an empty string, not to none.
std::optional<std::string> base64_decode_strict(std::string_view in) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, and at most two.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    if (pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;  // spare bits must be zero
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// A bad status, header name or header value doesn't stop the parsing: it clears valid, and the
// whole response is swapped for the default one at the end. Fields of the wrong JSON type are just
// ignored, and a reply that isn't an object counts as an empty one.
mirel::SchemeResponse scheme_response_from_reply(const json& reply) {
  static const json kEmpty = json::object();
  const json& r = reply.is_object() ? reply : kEmpty;
  mirel::SchemeResponse res;

  uint64_t status = 200;
  if (auto it = r.find("status"); it != r.end()) {
    // Only the low 16 bits count, so 65736 becomes 200. A negative or fractional status leaves the
    // default of 200.
    if (it->is_number_unsigned()) status = it->get<uint64_t>() & 0xffff;
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
      status = static_cast<uint64_t>(it->get<int64_t>()) & 0xffff;
  }
  bool valid = status >= 100 && status <= 999;
  res.status = static_cast<int>(status);
  res.headers.emplace_back("Access-Control-Allow-Origin", "*");

  if (auto it = r.find("mimeType"); it != r.end() && it->is_string()) {
    res.content_type = it->get<std::string>();
    valid = valid && header_value_ok(res.content_type);
  }
  if (auto it = r.find("headers"); it != r.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {  // ascending order of names
      if (!value.is_string()) continue;
      // These names are set elsewhere or depend on the final body: the type comes from mimeType,
      // the origin header was added above, and a length from the reply could contradict the
      // decoded body.
      std::string ln = lower(name);
      if (ln == "content-type" || ln == "connection" || ln == "content-length" || ln == "transfer-encoding" ||
          ln == "access-control-allow-origin") {
        continue;
      }
      const auto& v = value.get_ref<const std::string&>();
      valid = valid && header_name_ok(name) && header_value_ok(v);
      res.headers.emplace_back(name, v);
    }
  }
  if (auto it = r.find("bodyBase64"); it != r.end() && it->is_string()) {
    // A body that fails to decode is left empty without clearing valid, so the status and headers
    // still go out.
    if (auto body = base64_decode_strict(it->get_ref<const std::string&>())) res.body = std::move(*body);
  }
  if (!valid) return mirel::SchemeResponse{};  // 200, no headers, empty body
  return res;
}

mirel::SchemeResponse scheme_failure_response(std::string_view text) {
  mirel::SchemeResponse res;
  res.status = 502;
  res.content_type = "text/plain";
  res.body = "bridge error: " + std::string(text);
  return res;
}

asio::awaitable<mirel::SchemeResponse> proxy_scheme_request(Bridge& b, std::string scheme, std::string uri,
                                                            std::string method, json headers) {
  if (auto w = co_await wait_connected(b, b.timings.scheme_connect); !w) co_return scheme_failure_response(w.error());
  const uint64_t id = b.scheme_seq.fetch_add(1);
  auto [tx, rx] = make_oneshot<std::expected<json, std::string>>();
  // The waiter must be in the table before the frame leaves, or a quick answer would find nobody
  // under its id.
  b.pending_scheme.insert(id, std::move(tx));
  if (auto s = send_frame(b, frame_preq(id, scheme, uri, method, std::move(headers))); !s) {
    // No answer can come for a frame that wasn't sent, so the entry is taken back here.
    b.pending_scheme.remove(id);
    co_return scheme_failure_response(s.error());
  }
  auto r = co_await rx.wait(Clock::now() + b.timings.scheme_reply);
  switch (r.status) {
    case WaitStatus::Value:
      if (*r.value) co_return scheme_response_from_reply(**r.value);
      co_return scheme_failure_response(r.value->error());
    case WaitStatus::Closed:
      co_return scheme_failure_response("protocol 回源通道断开");
    case WaitStatus::Timeout:
      break;
  }
  // Reached only on a timeout. Removing the entry keeps unanswered requests from piling up in the
  // table.
  b.pending_scheme.remove(id);
  co_return scheme_failure_response("protocol 回源超时");
}

mirel::SchemeHandler make_scheme_handler(std::shared_ptr<Bridge> b, asio::any_io_executor ex, std::string scheme) {
  return [b = std::move(b), ex = std::move(ex), scheme = std::move(scheme)](mirel::SchemeRequest req,
                                                                            mirel::SchemeResponder respond) {
    json headers = scheme_request_headers(req.headers);
    // The lambda captures nothing and takes everything as parameters, because those are kept in
    // the coroutine's frame while captures would die with this closure when the handler returns.
    // The shared_ptr held there keeps the bridge alive for the reference that proxy_scheme_request
    // uses.
    auto task = [](std::shared_ptr<Bridge> b, std::string scheme, std::string uri, std::string method, json headers,
                   mirel::SchemeResponder respond) -> asio::awaitable<void> {
      respond(
          co_await proxy_scheme_request(*b, std::move(scheme), std::move(uri), std::move(method), std::move(headers)));
    };
    // b and scheme are copied because the handler serves further requests; the request's own parts
    // can be moved.
    asio::co_spawn(ex,
                   task(b, scheme, std::move(req.uri), std::move(req.method), std::move(headers), std::move(respond)),
                   report_task_failure);
  };
}

}  // namespace dravik
