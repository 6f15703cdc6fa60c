// The frames of the bridge: one WebSocket text message, one JSON object, its kind in
// "t". The reader turns the engine's frames into typed values with the defaults of
// the protocol; the builders make every frame the shell writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace dravik {

using json = nlohmann::json;

// ---- frames of the engine, as read ------------------------------------------------

struct HelloFrame {
  uint32_t pid = 0;  // low 32 bits of "pid"; 0 when missing or not a non-negative integer
};
struct ReqFrame {
  uint64_t id = 0;
  std::string cmd;
  json p;  // null when missing
};
struct RespFrame {
  uint64_t id = 0;
  std::expected<json, std::string> result;
};
struct IrespFrame {
  uint64_t id = 0;
  std::expected<json, json> result;
};
struct PresqFrame {
  uint64_t id = 0;
  std::expected<json, std::string> result;
};
struct EventFrame {
  std::optional<std::string> window;
  std::string channel;
  json args;  // [] when missing
};
struct QuitFrame {};  // {"t":"cb","id":"app","event":"quit"}

using EngineFrame = std::variant<HelloFrame, ReqFrame, RespFrame, IrespFrame, PresqFrame, EventFrame, QuitFrame>;

inline constexpr std::string_view kRespDefaultErr = "sidecar req 失败";
inline constexpr std::string_view kPresqDefaultErr = "protocol 回源失败";
json iresp_default_err();  // {"message":"sidecar ipc 失败","name":"Error"}

// Parses one text message. Anything that is not a frame the engine may send (not
// JSON, not an object, no text "t", an unknown or shell-only kind, a "cb" other than
// the quit request) gives nullopt: the reader drops it. A text nested too deeply is
// refused before it is parsed; `refusal`, when given, then says why.
std::optional<EngineFrame> parse_engine_frame(std::string_view text, std::string* refusal = nullptr);
std::optional<EngineFrame> parse_engine_frame(const json& v);

// A frame id or pid: only a non-negative integer counts; anything else is 0.
uint64_t frame_uint(const json& obj, const char* key);

// ---- frames of the shell ---------------------------------------------------------------

// Compact JSON, keys in ascending byte order, invalid UTF-8 replaced.
std::string frame_text(const json& frame);

json frame_bye(std::string_view reason);
json frame_resp(uint64_t id, const std::expected<json, std::string>& result);
json frame_req(uint64_t id, std::string_view cmd, json p);
json frame_send(std::string_view channel, json args, std::string_view origin);
json frame_ipc(uint64_t id, std::string_view channel, json args, std::string_view origin);
json frame_preq(uint64_t id, std::string_view scheme, std::string_view url, std::string_view method, json headers);
json frame_cb(std::string_view id, std::string_view event, json args);
json frame_wincb(std::string_view label, std::string_view event, json args);
// The "closed" report of a destroyed window: no "args" key.
json frame_wincb_closed(std::string_view label);

}  // namespace dravik
