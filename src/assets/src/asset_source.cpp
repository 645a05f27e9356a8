/*
 * Wraps the embedded asset table in the shell's asset-source interface: lookups go through the
 * record's perfect-hash map and come back decompressed, while iteration hands out the stored
 * brotli bytes untouched. `decompress_stream` is the single place where stored data becomes file
 * bytes, and `lookup_asset` adds nothing to it but the key check. `make_asset_source` copies the
 * record, whose spans and views point into constant data, into a shared heap block. It then binds
 * four captureless lambdas that cast the type-erased table pointer back, so each call must pass
 * `source.table.get()`.
 */
#include "vorlune/assets/asset_source.hpp"

#include <memory>

#include <brotli/decode.h>

namespace vorlune::assets {

void start_hook(const EmbeddedAssets&, shell::AppHandle&) {}

// The output buffer grows by doubling until the decoder stops asking for room. For example, a
// 20-byte stream holding 3 MiB starts at 64 bytes and needs sixteen doublings to reach 4 MiB.
std::optional<std::vector<std::uint8_t>> decompress_stream(std::string_view stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> guard(state, BrotliDecoderDestroyInstance);

  std::vector<std::uint8_t> out;
  out.resize(std::max<std::size_t>(stream.size(), 64));  // starts at the stored length, grows as needed
  std::size_t in_left = stream.size();
  const auto* in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t written = 0;
  for (;;) {
    // The decoder advances `next_out` and shrinks `out_left`, so the bytes written so far are
    // recomputed from what is left rather than counted separately.
    std::size_t out_left = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    written = out.size() - out_left;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(written);
      return out;
    }
    // Doubling changes `out.data()`, which is why the output pointer is rebuilt from `written` at
    // the top of each pass instead of being kept across calls.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // The whole input is handed over at once, so a request for more input means the stream is cut
    // short. An empty string also ends here.
    return std::nullopt;  // corrupt, or truncated (needs more input than there is)
  }
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets, std::string_view path) {
  const AssetEntry* entry = assets.asset_map.find(path);
  if (!entry) return std::nullopt;
  return decompress_stream(entry->data);
}

void each_asset(const EmbeddedAssets& assets,
                const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) {
  for (const AssetEntry& entry : assets.asset_map.entries)
    visit(entry.path, std::span(reinterpret_cast<const std::uint8_t*>(entry.data.data()), entry.data.size()));
}

std::vector<std::string> document_digests(const EmbeddedAssets& assets, std::string_view path) {
  std::vector<std::string> out;
  for (const CspDigest& d : assets.script_digests) out.emplace_back(d.source);
  // With no page table (empty displacements) `find` answers absent before hashing, so only the
  // script digests are returned.
  if (const PageDigests* page = assets.page_digests.find(path))
    for (const CspDigest& d : page->digests) out.emplace_back(d.source);
  return out;
}

shell::AssetSource make_asset_source(EmbeddedAssets assets) {
  shell::AssetSource source;
  source.table = std::make_shared<const EmbeddedAssets>(assets);
  source.start_hook = [](const void* table, shell::AppHandle& app) {
    start_hook(*static_cast<const EmbeddedAssets*>(table), app);
  };
  source.lookup_asset = [](const void* table, std::string_view path) {
    return lookup_asset(*static_cast<const EmbeddedAssets*>(table), path);
  };
  source.each_asset = [](const void* table,
                         const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) {
    each_asset(*static_cast<const EmbeddedAssets*>(table), visit);
  };
  source.document_digests = [](const void* table, std::string_view path) {
    return document_digests(*static_cast<const EmbeddedAssets*>(table), path);
  };
  return source;
}

}  // namespace vorlune::assets
