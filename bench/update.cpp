// A full hot update of the real-size runtime from a local server (signed manifest fetch and
// check, download, digest, unpack, pointer) against `curl -o` plus `tar -xJf` of the same
// archive. Usage: bench_update RUNTIME_DIR [rounds]; RUNTIME_DIR is what
// bench/lib/make_runtime.py made. Prints "project_seconds anchor_seconds" per round.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "packs/runtime_manifest.hpp"
#include "packs_common.hpp"
#include "update/runtime_hotupdate.hpp"
#include "update/runtime_signing.hpp"

using namespace packs_bench;
using nlohmann::json;

namespace {

// A file that cannot be opened gives an empty string, which json::parse then refuses with an
// exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string base64(const std::string& in) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // A 64-byte signature needs 4 * 22 + 1 = 89; the call returns 88, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The manifest signed with the build's development key.
std::string signed_manifest(json m, const fs::path& key_pem) {
  FILE* f = std::fopen(key_pem.c_str(), "r");
  if (!f) throw std::runtime_error("no development key: " + key_pem.string());
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // The signed text is the canonical form taken before the "signature" field is added, so a
  // checker has to leave that field out to get the same bytes.
  std::string msg = dravik::update::canonical_json(m);
  // 64 bytes is the length of an Ed25519 signature, a scheme that takes no separate digest, hence
  // the null digest in the init call below.
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  m["signature"] = base64(sig);
  return m.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  fs::path made = argv[1];
  json built = json::parse(slurp(made / "build-manifest.json"));
  std::string app_name = built["app"]["name"];
  Scratch s;
  fs::path files = s.path() / "srv" / "api" / "releases" / "files";
  fs::create_directories(files);
  fs::copy_file(made / "packs" / app_name, files / app_name);  // the server serves only files below its root
  fs::copy_file(made / "packs" / (app_name + ".sha256"), files / (app_name + ".sha256"));
  auto own = dravik::packs::embedded_build_manifest();
  if (!own || !*own) throw std::runtime_error("this build has no embedded manifest");
  // The app entry describes the archive copied above, with the digest from its
  // build-manifest.json. The node entry repeats what this build has embedded, and no node archive
  // is put below the served folder.
  json m = {{"update", true},
            {"version", "9.0.0"},
            {"buildId", std::string(64, 'b')},
            {"shellFingerprint", dravik::update::shell_fingerprint()},
            {"app", {{"name", app_name}, {"sha256", built["app"]["sha256"]}}},
            {"node", {{"name", (*own)->node.name}, {"sha256", (*own)->node.sha256}}}};
  // The temporary stream closes at the end of this statement, so the manifest is complete on disk
  // before the server starts.
  std::ofstream(s.path() / "srv" / "api" / "releases" / "runtime")
      << signed_manifest(m, fs::path(DRAVIK_BUILD_DIR) / "update-keys" / "dev-private.pem");

  dravik::testsupport::Child server(
      {"python3", std::string(DRAVIK_SOURCE_DIR) + "/tests/peers/http_server.py", (s.path() / "srv").string()});
  // Blocks until the server prints its first line, a JSON object with the port it listens on. The
  // base address cannot be formed earlier.
  auto line = server.read_line();
  if (!line) return 1;
  std::string base = "http://127.0.0.1:" + std::to_string(json::parse(*line)["port"].get<int>());
  ::setenv("DRAVIK_SERVER_URL", base.c_str(), 1);
  ::unsetenv("DRAVIK_RUNTIME_PACKS");
  ::unsetenv("DRAVIK_RUNTIME_BASE_URL");

  int round = 0;
  auto project = [&] {
    // A new numbered directory for each call, so an update never finds the result of the round
    // before. Creating and removing it stays outside the timed part.
    fs::path rd = s.path() / ("runtime-" + std::to_string(++round));
    fs::create_directories(rd);
    double t = seconds_of([&] {
      auto r = dravik::update::apply_runtime_update(rd, "stable", "2.0.54", nullptr);
      // A failed update throws and so ends the benchmark, rather than counting as a fast round.
      if (!r) throw std::runtime_error(r.error());
    });
    fs::remove_all(rd);
    return t;
  };
  auto anchor = [&] {
    fs::path dir = s.path() / "anchor";
    // tar -C needs a directory that exists, so the tree is made before the clock starts.
    fs::create_directories(dir / "tree");
    double t = seconds_of([&] {
      // The two programs run one after the other, so the time is download plus unpacking,
      // including both process starts. With -f, curl reports an HTTP error as a failure instead of
      // saving the error page as the archive.
      run_program({"curl", "-s", "-f", "-o", (dir / "pack.tar.xz").string(), base + "/api/releases/files/" + app_name});
      run_program({"tar", "--no-same-owner", "-xJf", (dir / "pack.tar.xz").string(), "-C", (dir / "tree").string()});
    });
    fs::remove_all(dir);
    return t;
  };
  interleave(rounds_arg(argc, argv, 2, 3), project, anchor, std::chrono::seconds(900));
  server.close_stdin();
  (void)server.wait_for(std::chrono::seconds(30));
  return 0;
}
