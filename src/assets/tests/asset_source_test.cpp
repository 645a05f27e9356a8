/*
 * Checks the table generated from the test fixture folder against the files themselves. Every file
 * must decompress back to its bytes, every key must sit in its computed slot, and every stream
 * must be compressed with the same window. Only exact paths may match, and the script digests must
 * follow the generator's ordering. The second half builds small tables by hand for cases a
 * generated table never contains: a worked slot, a map with entries but no buckets, undecodable
 * streams and output far larger than its stream.
 */
#include "vorlune/assets/asset_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "vorlune/asset_table/generator.hpp"

namespace vorlune::assets {
EmbeddedAssets fixture_assets();  // generated from tests/fixture at build time

namespace {

namespace fs = std::filesystem;

// On a collection failure the map comes back empty after a non-fatal failure, so the callers' own
// emptiness or lookup assertions still stop the test.
std::map<std::string, std::string> read_folder(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto files = asset_table::collect_files(root);
  EXPECT_TRUE(files.ok());
  if (files.ok())
    for (auto& f : *files) out[f.path] = f.bytes;
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetTableFixture, EveryFileRoundTripsThroughLookup) {
  const EmbeddedAssets assets = fixture_assets();
  const auto files = read_folder(VORLUNE_FIXTURE_DIR);
  ASSERT_FALSE(files.empty());
  // Equal counts together with every file being found means the table holds exactly the folder's
  // files, with no extras.
  EXPECT_EQ(assets.asset_map.entries.size(), files.size());
  for (const auto& [path, bytes] : files) {
    auto found = lookup_asset(assets, path);
    ASSERT_TRUE(found.has_value()) << path;
    EXPECT_EQ(as_text(*found), bytes) << path;
  }
}

TEST(AssetTableFixture, EachAssetVisitsEveryEntryInSlotOrder) {
  const EmbeddedAssets assets = fixture_assets();
  std::vector<std::string> visited;
  each_asset(assets, [&](std::string_view path, std::span<const std::uint8_t> stored) {
    visited.emplace_back(path);
    // What is visited is the stored stream, not the file.
    auto decoded = decompress_stream(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    EXPECT_TRUE(decoded.has_value()) << path;
  });
  ASSERT_EQ(visited.size(), assets.asset_map.entries.size());
  for (std::size_t slot = 0; slot < visited.size(); ++slot) {
    EXPECT_EQ(visited[slot], assets.asset_map.entries[slot].path);
    // Identity of the address, not just an equal path, proves each entry sits in the slot the hash
    // computes rather than merely existing somewhere.
    EXPECT_EQ(assets.asset_map.find(visited[slot]), &assets.asset_map.entries[slot]) << "stored in its computed slot";
  }
}

// Tiny or already compressed files, and the empty file, take more bytes as a brotli stream than as
// themselves. They must still be stored and served as streams, not raw.
TEST(AssetTableFixture, StreamsLongerThanTheirFilesStillDecompress) {
  const EmbeddedAssets assets = fixture_assets();
  const auto files = read_folder(VORLUNE_FIXTURE_DIR);
  int longer = 0;
  for (const std::string path : {"/_app/version.json", "/_app/immutable/assets/random.woff2",
                                 "/_app/immutable/assets/empty.txt"}) {
    const AssetEntry* entry = assets.asset_map.find(path);
    ASSERT_NE(entry, nullptr) << path;
    if (entry->data.size() > files.at(path).size()) ++longer;
    EXPECT_EQ(as_text(lookup_asset(assets, path).value()), files.at(path)) << path;
  }
  EXPECT_EQ(longer, 3) << "each of these is stored compressed all the same";
}

TEST(AssetTableFixture, EveryStreamDeclaresA22BitWindow) {
  // The window size is in the stream's first bits: 1, then 5 (WBITS = 17 + 5), least significant first.
  for (const AssetEntry& entry : fixture_assets().asset_map.entries) {
    ASSERT_FALSE(entry.data.empty()) << entry.path;
    const auto first = static_cast<unsigned char>(entry.data[0]);
    // The mask keeps the low four bits, the ones that hold the window size. 0x0b is binary 1011:
    // the low bit 1, then 101, which is 5.
    EXPECT_EQ(first & 0x0f, 0x0b) << entry.path;
  }
}

TEST(AssetTableFixture, OnlyTheExactPathIsAKey) {
  const EmbeddedAssets assets = fixture_assets();
  ASSERT_TRUE(lookup_asset(assets, "/index.html").has_value());
  // No normalisation happens: case, a missing or doubled leading slash, a trailing slash or
  // newline, and the bare root all miss.
  for (const char* path : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "/index", "/missing.html", "",
                           "/", "//index.html", "/index.html\n"}) {
    EXPECT_FALSE(lookup_asset(assets, path).has_value()) << path;
  }
}

TEST(AssetTableFixture, ScriptDigestsCoverEveryScriptInFoldedOrder) {
  const EmbeddedAssets assets = fixture_assets();
  const auto files = read_folder(VORLUNE_FIXTURE_DIR);
  std::vector<std::string> expected;
  std::vector<std::string> scripts;
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js")) scripts.push_back(path);
  // The expected order comes from sorting with the generator's own `digest_path_less`, not from
  // the map's order.
  std::sort(scripts.begin(), scripts.end(), asset_table::digest_path_less);
  for (const auto& path : scripts) expected.push_back(asset_table::csp_sha256_source(files.at(path)));

  ASSERT_EQ(scripts.front(), "/_app/env.js");
  ASSERT_EQ(assets.script_digests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(assets.script_digests[i].kind, CspDigest::script);
    EXPECT_EQ(assets.script_digests[i].source, expected[i]);
    // 53 characters: the 8 of `'sha256-`, 44 of Base64 for a 32-byte digest, and the closing
    // quote.
    EXPECT_EQ(assets.script_digests[i].source.size(), 53u);
  }
  // "_" sorts after every letter: a_… follows aZ…
  const auto position = [&](std::string_view p) { return std::find(scripts.begin(), scripts.end(), p) - scripts.begin(); };
  EXPECT_LT(position("/_app/immutable/chunks/aZb7Qw1e.js"), position("/_app/immutable/chunks/a_Xk3-9Q.js"));
  EXPECT_LT(position("/_app/immutable/chunks/-9mPq2Lx.js"), position("/_app/immutable/chunks/aZb7Qw1e.js"));

  // The fixture has no page table, so any document gets the script digests alone, unchanged and in
  // the same order.
  EXPECT_EQ(document_digests(assets, "/index.html"), expected) << "no page digests: exactly the script digests";
  EXPECT_TRUE(assets.page_digests.displacements.empty());
  EXPECT_TRUE(assets.page_digests.entries.empty());
}

TEST(AssetTableFixture, TheShellReachesTheRecordThroughItsOperations) {
  const shell::AssetSource source = make_asset_source(fixture_assets());
  ASSERT_TRUE(source.table && source.start_hook && source.lookup_asset && source.each_asset && source.document_digests);
  auto index = source.lookup_asset(source.table.get(), "/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(as_text(*index).find("Vorlune — transmissão"), std::string::npos);
  EXPECT_FALSE(source.lookup_asset(source.table.get(), "/nope").has_value());
  std::size_t count = 0;
  source.each_asset(source.table.get(), [&](std::string_view, std::span<const std::uint8_t>) { ++count; });
  EXPECT_EQ(count, fixture_assets().asset_map.entries.size());
  EXPECT_EQ(source.document_digests(source.table.get(), "/200.html").size(), fixture_assets().script_digests.size());
}

// ---- Hand-made tables for what a generated one cannot show ----

TEST(AssetLookup, WorkedExampleLandsInSlotNineteen) {
  // Nineteen buckets, only bucket 17 carrying a pair, (5, 86), over 94 entries, with the key given
  // explicitly.
  std::vector<Displacement> pairs(19);
  pairs[17] = {5, 86};
  std::vector<AssetEntry> entries(94, AssetEntry{"/other", ""});
  entries[19] = AssetEntry{"/index.html", ""};
  const PerfectHashMap<AssetEntry> map{pairs, entries, 0x3a55cde48e4e284eULL};
  EXPECT_EQ(map.find("/index.html"), &entries[19]);
  // A miss costs one comparison: a path landing on an occupied slot with a different key is
  // rejected there.
  EXPECT_EQ(map.find("/index.htm"), nullptr) << "a different key in slot 19's bucket is not probed further";
}

TEST(AssetLookup, MapWithoutDisplacementsAnswersAbsentWithoutHashing) {
  // Entries without pairs: any hashing would divide by zero buckets.
  const CspDigest digest{CspDigest::script, "'sha256-x'"};
  const PageDigests page{"/index.html", std::span(&digest, 1)};
  const PerfectHashMap<PageDigests> map{{}, std::span(&page, 1), 0xe207de9eb6020399ULL};
  EXPECT_EQ(map.find("/index.html"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
}

TEST(AssetLookup, ABrokenStreamIsAbsent) {
  auto stream = asset_table::brotli_compress(std::string(5000, 'v') + "orlune");
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(decompress_stream(*stream).has_value());
  // Dropping the last two bytes leaves the decoder wanting more input, and one extra byte leaves
  // input after a complete stream. Both must be rejected, as must garbage and an empty string.
  const std::string truncated = stream->substr(0, stream->size() - 2);
  const std::string trailing = *stream + "x";
  for (const std::string& bad : {truncated, trailing, std::string("not brotli at all"), std::string()}) {
    EXPECT_FALSE(decompress_stream(bad).has_value()) << bad.size();
  }

  // A one-key layout whose only entry holds a truncated stream: `find` succeeds, so the absent
  // answer from `lookup_asset` comes from decompression alone.
  auto layout = asset_table::build_perfect_hash({"/broken.js"});
  ASSERT_TRUE(layout.ok());
  std::vector<Displacement> pairs;
  for (auto [a, b] : layout->displacements) pairs.push_back({a, b});
  const AssetEntry entry{"/broken.js", truncated};
  const EmbeddedAssets assets{PerfectHashMap<AssetEntry>{pairs, std::span(&entry, 1), layout->key}, {}, {}};
  ASSERT_NE(assets.asset_map.find("/broken.js"), nullptr);
  EXPECT_FALSE(lookup_asset(assets, "/broken.js").has_value());
}

TEST(AssetLookup, LargeFileGrowsTheBufferPastTheStoredLength) {
  // 3 << 20 is 3,145,728 bytes. The stored stream stays under 1000 bytes, so the buffer that
  // starts at the stored length has to double many times.
  const std::string big(3 << 20, 'a');  // compresses to a few bytes: the buffer must grow many times
  auto stream = asset_table::brotli_compress(big);
  ASSERT_TRUE(stream.ok());
  ASSERT_LT(stream->size(), 1000u);
  auto out = decompress_stream(*stream);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), big.size());
  EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](std::uint8_t c) { return c == 'a'; }));
}

}  // namespace
}  // namespace vorlune::assets
