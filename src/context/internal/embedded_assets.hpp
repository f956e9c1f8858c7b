// The tables that embed_assets generates from the front end's output folder at build time.
#pragma once

#include <span>

#include "context/assets.hpp"

namespace orvu::context::generated {

std::span<const EmbeddedAsset> embedded_assets();
std::span<const CspHash> embedded_script_hashes();
std::span<const PageHashes> embedded_page_hashes();

}  // namespace orvu::context::generated
