/*
 * Asks the release server which update exists and decides how it may be applied. check_update_in
 * gathers the local state (build id, runtime version, shell version, fingerprint), fetches the
 * manifest and passes it through verify_update_manifest before any field is used.
 * decide_update_track then compares the verified manifest with that state and yields Runtime for a
 * pack switch, Shell for an update of the shell itself, or None. Nothing is installed or written
 * here; apply_runtime_update runs the same check again before it acts.
 */
#include "update/update_check.hpp"

#include <fmt/format.h>

#include "common/json_limits.hpp"
#include "common/utf8.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_download.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_version.hpp"

namespace dravik::update {

using nlohmann::json;

std::string_view track_text(UpdateTrack t) {
  switch (t) {
    case UpdateTrack::Runtime:
      return "runtime";
    case UpdateTrack::Shell:
      return "shell";
    case UpdateTrack::None:
      break;
  }
  return "none";
}

namespace {

// A missing member and one of another type both read as "", so callers need to test only for empty
// text.
std::string text_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Three outcomes: an absent or null member is a valid "no pack", a non-object is an error, and an
// object gives a pack. Its name and digest may still be empty here; verify_update_manifest checks
// them when the manifest offers an update with an app pack.
std::expected<std::optional<ManifestPack>, std::string> manifest_pack(const json* v) {
  if (!v || v->is_null()) return std::optional<ManifestPack>();
  if (!v->is_object()) return std::unexpected(std::string("清单包字段不是对象"));
  ManifestPack p;
  p.name = text_of(*v, "name");
  p.sha256 = text_of(*v, "sha256");
  // The size is optional: a negative, fractional or non-numeric value leaves the default in place
  // without an error.
  if (auto it = v->find("size"); it != v->end()) {
    if (it->is_number_unsigned()) p.size = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) p.size = static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::optional<ManifestPack>(std::move(p));
}

std::string update_manifest_url(const UpdateCheckRequest& req, std::string_view current_build_id) {
  std::string_view server = req.base_url;
  constexpr std::string_view kFiles = "/api/releases/files";
  // The base URL may point at the pack files folder, while the manifest lives beside it under the
  // same server. The suffix is cut (19 is its length), then trailing slashes, so that the path
  // added below doesn't start with a double slash.
  if (server.size() >= 19 && server.ends_with(kFiles)) server.remove_suffix(kFiles.size());
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return fmt::format("{}/api/releases/runtime?channel={}&shellVersion={}&current={}", server,
                     percent_encode(req.channel), percent_encode(req.shell_version), percent_encode(current_build_id));
}

// Parsing has to come first because the signature sits inside the document, but until it verifies,
// no member other than the signature is interpreted.
std::expected<UpdateManifest, std::string> verify_update_manifest(std::string_view body, const Ed25519PublicKey& key,
                                                                  std::string_view channel) {
  auto parsed = rt::parse_json_bounded(body);
  if (!parsed) return std::unexpected(fmt::format("清单 JSON 解析失败: {}", parsed.error().display()));
  json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("清单缺 signature（fail-closed）"));
  auto sig_it = doc.find("signature");
  if (sig_it == doc.end() || !sig_it->is_string())
    return std::unexpected(std::string("清单缺 signature（fail-closed）"));
  // Copied before the erase, which destroys the member that sig_it points to. The signature covers
  // the document without this member, so it must be gone before the canonical form is made.
  std::string signature = sig_it->get<std::string>();
  doc.erase(sig_it);
  std::string message = canonical_json(doc);
  // A view into message, used by both verifications below; message must stay alive and unchanged
  // until then.
  auto msg = std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size());

  // A key the verifier rejects is found before the signature is looked at.
  if (auto k = ed25519_verify(key, msg, {}); !k && k.error().fault == VerifyFault::Key)
    return std::unexpected(fmt::format("内置公钥解析失败: {}", k.error().text));
  // White space around the signature is dropped, while white space inside it is still refused by
  // the strict decoder.
  auto raw = base64_decode_strict(rt::trim_unicode_space(signature));
  if (!raw) return std::unexpected(fmt::format("签名 base64 解码失败: {}", raw.error()));
  if (auto v = ed25519_verify(key, msg, *raw); !v) {
    // A library that can't be loaded is reported here: the first call passes over it, as that one
    // looks for Key faults only, and the second call meets it again. Each fault returns, so the
    // fields below are read only after a successful check.
    switch (v.error().fault) {
      case VerifyFault::Key:
        return std::unexpected(fmt::format("内置公钥解析失败: {}", v.error().text));
      case VerifyFault::Length:
        return std::unexpected(fmt::format("签名长度不合法: {}", v.error().text));
      case VerifyFault::Mismatch:
      case VerifyFault::Library:
        return std::unexpected(fmt::format("清单验签失败: {}", v.error().text));
    }
  }

  // A manifest signed for one channel is not served as another's.
  if (auto ch = doc.find("channel"); ch != doc.end() && (!ch->is_string() || ch->get<std::string>() != channel))
    return std::unexpected(fmt::format("清单渠道与请求不符（请求 {}，清单 {}）", channel,
                                       ch->is_string() ? ch->get<std::string>() : ch->dump()));

  UpdateManifest m;
  auto up = doc.find("update");
  // The one member that must be present in each manifest. The texts read below may be missing and
  // are then empty.
  if (up == doc.end() || !up->is_boolean()) return std::unexpected(std::string("清单 update 字段缺失"));
  m.update = up->get<bool>();
  m.version = text_of(doc, "version");
  m.buildId = text_of(doc, "buildId");
  m.minShellVersion = text_of(doc, "minShellVersion");
  m.shellFingerprint = text_of(doc, "shellFingerprint");
  // The pointers lead into doc, which is not modified from here on.
  auto member = [&](const char* k) -> const json* {
    auto it = doc.find(k);
    return it == doc.end() ? nullptr : &*it;
  };
  auto app = manifest_pack(member("app"));
  if (!app) return std::unexpected(app.error());
  auto node = manifest_pack(member("node"));
  if (!node) return std::unexpected(node.error());
  m.app = std::move(*app);
  m.node = std::move(*node);

  // The strict field checks apply to an update that carries an app pack. Without one there is
  // nothing to install, and decide_update_track sends such an update to the Shell track.
  if (m.update && m.app) {
    // apply_runtime_update builds folder names from the build id and the node digest ("app-" and
    // "node-" plus the text), so both must be plain hex before they get that far.
    if (!packs::is_hex64(m.buildId)) return std::unexpected(std::string("清单 buildId 不合法"));
    if (!m.node) return std::unexpected(std::string("全量清单缺 app/node 包"));
    if (!packs::is_hex64(m.app->sha256) || !is_safe_name(m.app->name) || !packs::is_hex64(m.node->sha256) ||
        !is_safe_name(m.node->name))
      return std::unexpected(std::string("清单运行时包字段不合法"));
    // An absent fingerprint is allowed and later leads to the Shell track; one that is present
    // must be well formed.
    if (!m.shellFingerprint.empty() && !packs::is_hex64(m.shellFingerprint))
      return std::unexpected(std::string("清单 shellFingerprint 不合法"));
  }
  return m;
}

// The raw body goes nowhere but into the verifier. The channel asked for is passed along too, so
// an answer that names a different one is refused.
std::expected<UpdateManifest, std::string> fetch_update_manifest(const UpdateCheckRequest& req,
                                                                 std::string_view current_build_id,
                                                                 const packs::HttpTimeouts& timeouts) {
  auto body = packs::fetch_small_text(update_manifest_url(req, current_build_id), timeouts);
  if (!body) return std::unexpected(body.error());
  return verify_update_manifest(*body, req.public_key, req.channel);
}

// The first matching rule wins, so the order matters. The None rules for old releases come before
// the Shell rules; otherwise an outdated manifest with a foreign fingerprint would ask for a shell
// update.
UpdateTrack decide_update_track(const UpdateManifest& m, std::string_view shell_version,
                                std::string_view current_build_id, std::string_view fingerprint,
                                std::string_view active_version) {
  if (!m.update) return UpdateTrack::None;
  if (!m.version.empty() && packs::compare_versions(m.version, shell_version) < 0) return UpdateTrack::None;
  // Never back to a release older than the runtime in use (a replayed old manifest).
  if (!m.version.empty() && !active_version.empty() && packs::compare_versions(m.version, active_version) < 0)
    return UpdateTrack::None;
  // A hot update needs both packs. An announced update without them can only be carried out
  // through the shell.
  if (!m.app || !m.node) return UpdateTrack::Shell;
  // The build in use is already the offered one. This stands before the fingerprint test so that a
  // mismatch there doesn't call for a shell update when the runtime is current.
  if (!current_build_id.empty() && current_build_id == m.buildId) return UpdateTrack::None;
  // An unknown fingerprint on either side counts as a mismatch: two empty ones would compare
  // equal, hence the separate tests.
  if (m.shellFingerprint.empty() || fingerprint.empty() || m.shellFingerprint != fingerprint) return UpdateTrack::Shell;
  // A runtime without a version can't be ordered against later ones: never hot-applied.
  if (m.version.empty()) return UpdateTrack::None;
  if (m.minShellVersion.empty()) return UpdateTrack::Runtime;
  // The minimum is inclusive: with minShellVersion 2.0.0, a 1.9.0 shell gets Shell and a 2.0.0
  // shell gets Runtime.
  if (packs::compare_versions(m.minShellVersion, shell_version) > 0) return UpdateTrack::Shell;
  return UpdateTrack::Runtime;
}

// The pointer wins over the embedded manifest because it names the generation switched to last.
// With neither, the result is "", and decide_update_track skips its comparison with the active
// version.
std::string current_runtime_version(const fs::path& runtime_dir) {
  if (auto p = packs::read_pointer(runtime_dir)) return p->active_app.version;
  const auto& m = packs::embedded_build_manifest();
  if (m && *m) return (*m)->version;
  return {};
}

std::expected<UpdateDecision, std::string> check_update_in(const fs::path& runtime_dir, const std::string& channel,
                                                           const std::string& shell_version,
                                                           const packs::HttpTimeouts& timeouts) {
  UpdateCheckRequest req;
  req.base_url = packs::package_base_url(runtime_dir);
  req.channel = channel;
  req.shell_version = shell_version;
  req.shell_fingerprint = shell_fingerprint();
  req.public_key = builtin_public_key();
  // Read once and used twice: sent to the server in the query and compared with the manifest's
  // build id in the decision, so both refer to the same build.
  std::string current = packs::current_build_id(runtime_dir);
  auto m = fetch_update_manifest(req, current, timeouts);
  if (!m) return std::unexpected(m.error());
  UpdateTrack track =
      decide_update_track(*m, shell_version, current, req.shell_fingerprint, current_runtime_version(runtime_dir));
  return UpdateDecision{std::move(*m), track};
}

// The variant for the shell's own runtime folder, with default time-outs; failing to find that
// folder ends the check before any request.
std::expected<UpdateDecision, std::string> check_update(const std::string& channel, const std::string& shell_version) {
  auto rd = packs::runtime_dir();
  if (!rd) return std::unexpected(rd.error());
  return check_update_in(*rd, channel, shell_version);
}

}  // namespace dravik::update
