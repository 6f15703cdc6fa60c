/*
 * Answers screen.capture with one PNG per display. The handler lists the monitors through on_main,
 * capture_order sorts them, and a job on the blocking pool grabs, encodes and Base64s them, so
 * that slow work does not hold up the main thread. A failed listing, grab or encoding, or a reply
 * over the frame limit, fails the whole request; there is no partial reply.
 */
#include "handlers/capture_methods.hpp"

#include <algorithm>

#include <mirel/app.hpp>
#include <mirel/capture.hpp>

#include "bridge/bridge_server.hpp"
#include "handlers/dispatch.hpp"
#include "core/shell_log.hpp"

namespace dravik::handlers {

namespace {

// What a reply frame carries besides the pictures: its envelope and each entry's keys.
constexpr std::size_t kFrameEnvelope = 256;
// Room for one entry's braces, keys and digits: {"height":1080,"png":"","width":1920} and a comma
// take 38 bytes.
constexpr std::size_t kEntryOverhead = 64;

asio::awaitable<Outcome> screen_capture(std::shared_ptr<HandlerContext> c, json) {
  mirel::App& app = app_of(*c);
  if (!c->displays || !c->capture) fatal("AppHandle 未就绪");
  mirel::Displays& d = *c->displays;
  mirel::Capture& cap = *c->capture;
  using Targets = std::expected<std::vector<CaptureTarget>, std::string>;
  Targets targets = co_await on_main(app, [&d]() -> Targets {
    auto ms = d.monitors();
    if (!ms) return std::unexpected(ms.error());
    auto p = d.primary();
    // A failed lookup of the primary display is no error: no target is marked and position alone
    // decides the order.
    return capture_order(*ms, p ? *p : std::nullopt);
  });
  if (!targets) co_return std::unexpected(targets.error());
  IoPool& pool = pool_of(*c);
  // The job borrows targets from the coroutine frame, which lives on while the coroutine is
  // suspended here.
  auto r = co_await run_blocking(pool.blocking_pool(), [&cap, &targets]() -> Outcome {
    std::vector<mirel::PhysRect> areas;
    for (auto& t : *targets) areas.push_back({t.monitor.x, t.monitor.y, t.monitor.width, t.monitor.height});
    auto images = cap.grab(areas);
    if (!images) return std::unexpected(images.error());
    json out = json::array();
    std::size_t total = kFrameEnvelope;
    for (auto& img : *images) {
      auto png = mirel::encode_png(img);
      if (!png) return std::unexpected(png.error());
      img.rgba = {};
      std::string b64 = base64_encode(*png);
      // A PNG of 3,000,000 bytes adds 4,000,064. Checking inside the loop stops before further
      // pictures are encoded.
      total += b64.size() + kEntryOverhead;
      // A reply the engine could not read is no reply: say so instead.
      if (total > kWsMessageMax)
        return std::unexpected(
            fmt::format("screen capture too large for one bridge frame (more than {} bytes)", kWsMessageMax));
      json e = json::object();
      e["height"] = img.height;
      e["png"] = std::move(b64);
      e["width"] = img.width;
      out.push_back(std::move(e));
    }
    return out;
  });
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

}  // namespace

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Through unsigned char, because a negative char would sign-extend and overwrite the
  // neighbouring bytes in the 24-bit group.
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, padded with zero bits: "M" becomes "TQ==", "Ma" becomes
  // "TWE=".
  if (std::size_t rest = in.size() - i) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<CaptureTarget> capture_order(const std::vector<mirel::Monitor>& monitors,
                                         const std::optional<mirel::Monitor>& primary) {
  std::vector<CaptureTarget> out;
  // The primary is matched by name, so monitors sharing its name are all marked.
  for (const auto& m : monitors) out.push_back({m, primary && primary->name == m.name});
  std::stable_sort(out.begin(), out.end(), [](const CaptureTarget& a, const CaptureTarget& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.monitor.x != b.monitor.x) return a.monitor.x < b.monitor.x;
    return a.monitor.y < b.monitor.y;
  });
  return out;
}

void add_capture_methods(MethodTable& t) { t.add("screen.capture", screen_capture); }

}  // namespace dravik::handlers
