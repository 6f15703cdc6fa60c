// Unpacking a pack archive (.tar.xz) into a private staging folder and swapping it in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "packs/runtime_digest.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_progress.hpp"

namespace dravik::packs {

// Decodes the xz stream read from `archive_fd` and writes its tar entries below `dest`, which must exist. Entry
// names lose leading roots; names with a ".." part are skipped; nothing is written through
// a link; links must stay inside `dest`; devices and FIFOs are skipped. The error text is
// the reader's or writer's own. With `written`, the digest of every plain file is taken
// from its bytes as they are written.
std::expected<void, std::string> unpack_tar_xz(int archive_fd, const fs::path& dest, WrittenDigests* written = nullptr);

// The archive (already digest-checked) becomes the pack folder named by spec.dir.
std::expected<void, std::string> extract_pack(const fs::path& runtime_dir, const PackSpec& spec,
                                              const fs::path& archive, const ProgressSink& sink);

}  // namespace dravik::packs
