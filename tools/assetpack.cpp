// assetpack: packs the front-end folder into the shell's embedded asset store.
//
//   assetpack <front-end folder> <out.cpp> <out.bin>
//
// Every file below the folder becomes one entry keyed by its "/"-separated path with
// one leading "/". Each distinct content is compressed once as a single Brotli stream
// (window parameter 22) and stored in <out.bin>; files with identical bytes share that
// stream. <out.cpp> defines dravik::EMBEDDED_ASSETS: the sorted entries pointing into the
// binary (pulled in with .incbin), the sorted script hash list ("'sha256-<base64>'" of
// every .js and .mjs file) and an empty per-page hash map.
//
// Symbolic links are followed only while they stay inside the folder; a link leading out
// of it, a link loop, and anything that is neither a file nor a folder stop the run with
// an error and leave the previous outputs untouched.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

constexpr int kWindow = 22;
// Quality 11 is slow on multi-megabyte files; above this size quality 9 keeps the
// build quick for a small loss.
constexpr size_t kBestQualityLimit = 1u << 20;

struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct File {
  std::string key;  // "/assets/x.js"
  fs::path path;    // where to read it (through links inside the folder)
  std::string bytes;
  size_t blob = 0;  // index of its stored stream
};

struct Blob {
  const std::string* raw = nullptr;
  std::string brotli;
  size_t offset = 0;
};

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Whether `p` (canonical) is `root` (canonical) or lies below it.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

void walk(const fs::path& root, const fs::path& dir, const std::string& prefix, std::vector<fs::path>& open_dirs,
          std::vector<File>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Fail(fmt::format("cannot read folder {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (!valid_utf8(name)) throw Fail(fmt::format("file name is not UTF-8: {}", p.string()));
    const std::string key = prefix + "/" + name;

    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) throw Fail(fmt::format("cannot inspect {}: {}", p.string(), ec.message()));
    fs::path real = p;
    if (fs::is_symlink(st)) {
      real = fs::canonical(p, ec);
      if (ec) throw Fail(fmt::format("symbolic link {} cannot be resolved: {}", p.string(), ec.message()));
      if (!inside(root, real))
        throw Fail(
            fmt::format("symbolic link {} leads outside the front-end folder (to {})", p.string(), real.string()));
      st = fs::status(real, ec);
      if (ec) throw Fail(fmt::format("cannot inspect {}: {}", real.string(), ec.message()));
    }

    if (fs::is_regular_file(st)) {
      out.push_back(File{key, p, {}, 0});
    } else if (fs::is_directory(st)) {
      fs::path canon = fs::canonical(real, ec);
      if (ec) throw Fail(fmt::format("cannot resolve {}: {}", p.string(), ec.message()));
      if (std::find(open_dirs.begin(), open_dirs.end(), canon) != open_dirs.end())
        throw Fail(fmt::format("symbolic link {} makes a loop", p.string()));
      open_dirs.push_back(canon);
      walk(root, p, key, open_dirs, out);
      open_dirs.pop_back();
    } else {
      throw Fail(fmt::format("{} is neither a file nor a folder", p.string()));
    }
  }
  if (ec) throw Fail(fmt::format("cannot read folder {}: {}", dir.string(), ec.message()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Fail(fmt::format("cannot open {}: {}", p.string(), std::strerror(errno)));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Fail(fmt::format("cannot read {}", p.string()));
  return s;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) throw Fail("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string hex(std::string_view raw) {
  std::string s;
  for (unsigned char c : raw) s += fmt::format("{:02x}", c);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

BrotliEncoderMode mode_for(std::string_view key) {
  for (std::string_view e : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"})
    if (ends_with(key, e)) return BROTLI_MODE_TEXT;
  if (ends_with(key, ".woff2")) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

std::string compress(std::string_view raw, BrotliEncoderMode mode) {
  int quality = raw.size() > kBestQualityLimit ? 9 : BROTLI_MAX_QUALITY;
  size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  size_t n = cap;
  if (!BrotliEncoderCompress(quality, kWindow, mode, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Fail("Brotli compression failed");
  out.resize(n);
  return out;
}

// A C++ string literal holding exactly these bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') out += static_cast<char>(c);
    else out += fmt::format("\\{:03o}", c);
  }
  return out + "\"";
}

void write_atomically(const fs::path& target, std::string_view data) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) throw Fail(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
    o.write(data.data(), static_cast<std::streamsize>(data.size()));
    o.close();
    if (!o) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw Fail(fmt::format("cannot write {}", tmp.string()));
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Fail(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
  }
}

void run(const fs::path& folder, const fs::path& out_cpp, const fs::path& out_bin) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Fail(fmt::format("front-end folder {} does not exist", folder.string()));
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw Fail(fmt::format("cannot resolve {}: {}", folder.string(), ec.message()));

  std::vector<File> files;
  std::vector<fs::path> open_dirs{root};
  walk(root, root, "", open_dirs, files);
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // One stored stream per distinct content.
  std::map<std::string, size_t> by_digest;
  std::vector<Blob> blobs;
  std::vector<std::string> hashes;
  for (File& f : files) {
    f.bytes = read_file(f.path);
    const std::string digest = sha256(f.bytes);
    auto [it, fresh] = by_digest.try_emplace(digest, blobs.size());
    if (fresh) blobs.push_back(Blob{&f.bytes, {}, 0});
    else if (*blobs[it->second].raw != f.bytes) throw Fail("SHA-256 collision between two files");
    f.blob = it->second;
    if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) hashes.push_back("'sha256-" + base64(digest) + "'");
  }
  std::sort(hashes.begin(), hashes.end());

  // Compress the distinct contents in parallel.
  std::vector<BrotliEncoderMode> modes(blobs.size(), BROTLI_MODE_GENERIC);
  for (const File& f : files) modes[f.blob] = mode_for(f.key);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                     static_cast<unsigned>(std::max<size_t>(blobs.size(), 1))));
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; w++)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < blobs.size();) {
          try {
            blobs[i].brotli = compress(*blobs[i].raw, modes[i]);
          } catch (...) {
            failed = true;
          }
        }
      });
  }
  if (failed) throw Fail("Brotli compression failed");

  std::string bin;
  for (Blob& b : blobs) {
    b.offset = bin.size();
    bin += b.brotli;
  }

  const std::string sym = "dravik_embedded_assets_blob";
  std::string src;
  src += fmt::format("// Generated by assetpack from {}: do not edit.\n", root.string());
  src += fmt::format("// {} files, {} distinct streams, {} bytes stored.\n", files.size(), blobs.size(), bin.size());
  src += "#include <span>\n#include <string_view>\n\n#include \"app/embedded_assets.hpp\"\n\n";
  if (!bin.empty()) {
    std::string bin_path = fs::absolute(out_bin).lexically_normal().string();
    std::string esc;
    for (char c : bin_path) {
      if (c == '"' || c == '\\') esc += '\\';
      esc += c;
    }
    // The binary's digest is part of the text, so this file (and its compiler cache
    // entry) changes whenever the stored bytes change.
    src += "asm(\".pushsection .rodata.dravik_assets,\\\"a\\\",@progbits\\n\"\n";
    src += fmt::format("    \"# sha256 {}\\n\"\n", hex(sha256(bin)));
    src += fmt::format("    \".globl {0}\\n\"\n    \".hidden {0}\\n\"\n    \".type {0}, @object\\n\"\n", sym);
    src += fmt::format("    \".balign 16\\n\"\n    \"{}:\\n\"\n", sym);
    src += fmt::format("    {}\n", literal(".incbin \"" + esc + "\"\n"));
    src += fmt::format("    \".size {}, {}\\n\"\n", sym, bin.size());
    src += "    \".popsection\\n\");\n\n";
    src += fmt::format("extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char {}[{}];\n\n", sym,
                       bin.size());
  }
  src += "namespace {\n\n";
  if (!files.empty()) {
    src += "constinit const mirel::AssetEntry kEntries[] = {\n";
    for (const File& f : files) {
      const Blob& b = blobs[f.blob];
      src += fmt::format("    {{{}, {{{} + {}, {}}}}},\n", literal(f.key), sym, b.offset, b.brotli.size());
    }
    src += "};\n\n";
  }
  if (!hashes.empty()) {
    src += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : hashes) src += fmt::format("    {},\n", literal(h));
    src += "};\n\n";
  }
  src += "}  // namespace\n\nnamespace dravik {\n\n";
  src += "constinit const mirel::AssetStore EMBEDDED_ASSETS{\n";
  src += files.empty() ? "    {},\n" : "    std::span<const mirel::AssetEntry>(kEntries),\n";
  src += hashes.empty() ? "    {},\n" : "    std::span<const std::string_view>(kScriptHashes),\n";
  src += "    {},  // no page has inline scripts of its own\n};\n\n}  // namespace dravik\n";

  write_atomically(out_bin, bin);
  write_atomically(out_cpp, src);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: assetpack <front-end folder> <out.cpp> <out.bin>\n");
    return 2;
  }
  try {
    run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "assetpack: %s\n", e.what());
    return 1;
  }
  return 0;
}
