#pragma once
// The web interface compiled into the executable: each file one brotli stream under its path,
// behind a perfect-hash index (one hash, one comparison), plus the script digests.
// Everything here refers to constant data and owns nothing.

#include <cstdint>
#include <span>
#include <string_view>

#include "vorlune/asset_table/key_hash.hpp"

namespace vorlune::assets {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/_app/env.js": compared byte for byte
  std::string_view data;  // the file as one complete brotli stream
};

struct CspDigest {
  enum Kind : std::uint8_t { script = 0, style = 1 };
  Kind kind = script;
  std::string_view source;  // "'sha256-<Base64>'"
};

// Digests that belong to one document, by its path.
struct PageDigests {
  std::string_view path;
  std::span<const CspDigest> digests;
};

struct Displacement {
  std::uint32_t a = 0, b = 0;
};

// A table whose stored keys each sit in the slot the lookup computes; no probing.
template <typename Entry>
struct PerfectHashMap {
  std::span<const Displacement> displacements;  // one pair per bucket
  std::span<const Entry> entries;               // in slot order, none empty
  std::uint64_t key = 0;

  const Entry* find(std::string_view path) const {
    if (displacements.empty() || entries.empty()) return nullptr;  // nothing is hashed
    const auto h = asset_table::hash_key(key, path);
    const Displacement& d = displacements[h.g % displacements.size()];
    const Entry& entry = entries[asset_table::displaced_slot(h, d.a, d.b, static_cast<std::uint32_t>(entries.size()))];
    return entry.path == path ? &entry : nullptr;
  }
};

struct EmbeddedAssets {
  PerfectHashMap<AssetEntry> asset_map;
  std::span<const CspDigest> script_digests;
  PerfectHashMap<PageDigests> page_digests;
};

// The table generated from the web build (web/build) when the program was built.
EmbeddedAssets web_build_assets();

}  // namespace vorlune::assets
