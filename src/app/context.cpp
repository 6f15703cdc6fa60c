/*
 * Assembles the record the application starts from out of compiled-in constants and the asset
 * store. build_context takes the window icon from the store and parses the version text into its
 * parts, throwing if that fails. build_context_on_big_stack runs it on a separate thread and
 * passes input and result through a Job on the caller's stack, which is why it must join before
 * reading the result or returning.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <charconv>
#include <stdexcept>

#include "core/shell_log.hpp"

namespace mirel::js {
// A const at namespace scope has internal linkage by default; extern makes this name refer to a
// definition in another translation unit.
extern const std::string_view kGlobalApiScript;
}

namespace dravik {

// The reverse of parse_semver: 1.2.3 with pre {"rc", "1"} and build "7" gives "1.2.3-rc.1+7".
std::string SemVer::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i ? "." : "-") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

// Each step cuts what it has read from the front of `s`, so the steps must run in this order, and
// anything left at the end makes the text malformed.
std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer v;
  auto num = [&](uint64_t& out) {
    if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
    if (s[0] == '0' && s.size() > 1 && s[1] >= '0' && s[1] <= '9') return false;  // no leading zeros
    // A number too large for 64 bits sets an error code here and is refused rather than wrapped.
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc()) return false;
    s.remove_prefix(static_cast<size_t>(r.ptr - s.data()));
    return true;
  };
  auto dot = [&] {
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    return true;
  };
  if (!num(v.major) || !dot() || !num(v.minor) || !dot() || !num(v.patch)) return std::nullopt;
  auto ident_ok = [](std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
  };
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    // The build part is split off first, so its dots and hyphens are not taken for pre-release
    // ones: "-rc.1+b-2" leaves "rc.1" to split and "+b-2" for the next step.
    auto end = s.find('+');
    std::string_view pre = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    while (true) {
      auto d = pre.find('.');
      auto id = pre.substr(0, d);
      // Checked before the test for the last piece, so an empty identifier fails wherever it
      // stands: "1.0.0-", "1.0.0-a..b" and "1.0.0-rc." are all refused.
      if (!ident_ok(id)) return std::nullopt;
      v.pre.emplace_back(id);
      if (d == std::string_view::npos) break;
      pre.remove_prefix(d + 1);
    }
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return std::nullopt;
    v.build = std::string(s);
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

std::string product_icon_png(const mirel::AssetStore* assets) {
  if (!assets) return {};
  constexpr std::string_view prefix = "/assets/dravik-512-", suffix = ".png";
  for (const auto& e : assets->entries) {
    // The length test demands at least one character between prefix and suffix. The first match
    // decides: if it doesn't unpack, later entries are not tried.
    if (e.key.starts_with(prefix) && e.key.ends_with(suffix) && e.key.size() > prefix.size() + suffix.size()) {
      return mirel::AssetStore::unpack(e).value_or(std::string());
    }
  }
  return {};
}

AppContext build_context(const mirel::AssetStore* assets) {
  AppContext ctx;
  ctx.dev_url = "http://127.0.0.1:5199/";
  ctx.frontend_dist = "../ui";
  ctx.bundle_icons = {"icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/icon.png"};

  ctx.config.identifier = kIdentifier;
  ctx.config.product_name = kProductName;
  ctx.config.version = kVersion;
  ctx.config.assets = assets;
  ctx.config.icon_png = product_icon_png(assets);
  ctx.config.global_api_script = std::string(mirel::js::kGlobalApiScript);
  // Development builds load the front-end from the development server; release builds
  // serve the embedded store only, so the development origin is not trusted there.
#ifdef DRAVIK_DEV_FRONTEND
  ctx.config.dev_url = ctx.dev_url;
#endif

  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error("invalid package version");
  ctx.package = PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = "",
      .description = "dravik Mirel 壳:窗口/托盘/系统能力 + Node sidecar 通用 IPC 桥",
      .package_name = "dravik-kelm",
  };
  return ctx;
}

AppContext build_context_on_big_stack(const mirel::AssetStore* assets) {
  struct Job {
    const mirel::AssetStore* assets;
    std::optional<AppContext> out;
    bool failed = false;
  } job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "mirel context");
    // An exception must not leave a thread's start function, as that would terminate the process;
    // it is kept as a flag for the waiting thread.
    try {
      j->out = build_context(j->assets);
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  if (pthread_create(&th, &attr, body, &job) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  if (job.failed || !job.out) {
    console_err_line("the generated Mirel `Context` panicked during creation");
    // Ends the process at once, without running static destructors or atexit handlers.
    std::_Exit(101);
  }
  return std::move(*job.out);
}

}  // namespace dravik
