#pragma once
// The four asset-source operations the shell calls, over an EmbeddedAssets record.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlune/assets/embedded_assets.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::assets {

// Does nothing for this record.
void start_hook(const EmbeddedAssets& assets, shell::AppHandle& app);

// The decompressed bytes of the entry stored under exactly `path`; absent when there is none or
// when its stream does not decompress.
std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets, std::string_view path);

// Every entry's path and stored (compressed) bytes, in slot order.
void each_asset(const EmbeddedAssets& assets,
                const std::function<void(std::string_view path, std::span<const std::uint8_t> stored)>& visit);

// The script digests in their order, then the digests stored for `path` (none here).
std::vector<std::string> document_digests(const EmbeddedAssets& assets, std::string_view path);

// Decompresses one whole brotli stream; absent when it is not exactly one valid stream.
std::optional<std::vector<std::uint8_t>> decompress_stream(std::string_view stream);

// Moves the record into a heap block of its own and binds the four operations to it.
shell::AssetSource make_asset_source(EmbeddedAssets assets);

}  // namespace vorlune::assets
