// The embedded front-end: every file of the front-end folder (context/ui), packed at
// build time by tools/assetpack into generated/assets_data.cpp.
#pragma once

#include <mirel/assets.hpp>

namespace dravik {

// The asset record handed to the application: the asset map, the script hash list
// and the (empty) per-page hash map. Constant-initialised, so it is usable from any
// static initialiser.
extern const mirel::AssetStore EMBEDDED_ASSETS;

}  // namespace dravik
