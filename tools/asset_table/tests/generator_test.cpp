/*
 * Tests the asset-table generator: a minimal perfect hash over path keys, SHA-256 source
 * expressions, path ordering for digests, and reading a folder into rooted paths with their bytes.
 * The hash test replays the run-time lookup for every slot, so a layout passes only if each key
 * resolves to the slot that stores it.
 */
#include "vorlune/asset_table/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "vorlune/asset_table/key_hash.hpp"

namespace vorlune::asset_table {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> make_keys(std::size_t n) {
  std::vector<std::string> keys;
  // Distinct i give distinct numbers, so keys never repeat, and the same n always yields the same
  // keys.
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/_app/immutable/chunks/" + std::to_string(i * 7919) + ".js");
  return keys;
}

TEST(AssetPerfectHash, EveryKeyGetsItsOwnSlotAtAnySize) {
  // Five keys fill exactly one bucket and six spill into a second.
  for (std::size_t n : {1u, 2u, 5u, 6u, 94u, 400u}) {
    const auto keys = make_keys(n);
    auto layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout.ok()) << n;
    // Bucket count is n over five, rounded up: 6 keys give 2 buckets, 94 give 19.
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5) << "about five keys per bucket";
    ASSERT_EQ(layout->slots.size(), n);
    // The layout's invariant, through the same lookup rule the run time uses.
    for (std::size_t slot = 0; slot < n; ++slot) {
      // slots maps a slot number to the index of the key stored there.
      const std::string& stored = keys[layout->slots[slot]];
      const KeyHashes h = hash_key(layout->key, stored);
      const auto [a, b] = layout->displacements[h.g % layout->displacements.size()];
      EXPECT_EQ(displaced_slot(h, a, b, static_cast<std::uint32_t>(n)), slot) << stored;
    }
    // n distinct values mean no key index is stored twice.
    EXPECT_EQ(std::set<std::size_t>(layout->slots.begin(), layout->slots.end()).size(), n);
  }
}

TEST(AssetPerfectHash, NoKeysGiveNoPairsAndTheSameKeysTheSameLayout) {
  auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->displacements.empty());
  EXPECT_TRUE(empty->slots.empty());

  const auto keys = make_keys(94);
  auto first = build_perfect_hash(keys);
  auto second = build_perfect_hash(keys);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->key, second->key);
  EXPECT_EQ(first->displacements, second->displacements);
}

TEST(AssetDigests, SourceExpressionOfSha256) {
  // SHA-256 of the empty input and of "abc" (FIPS 180-2 examples), in Base64.
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // Any input gives 53 characters: 8 for the quote and prefix, 44 Base64 characters for 32 digest
  // bytes, 1 closing quote.
  EXPECT_EQ(csp_sha256_source("x").size(), 53u);
}

TEST(AssetDigests, PathsOrderWithLettersFoldedToUpperCase) {
  std::vector<std::string> paths = {
      "/_app/immutable/nodes/0.A.js", "/_app/immutable/entry/start.B.js", "/_app/immutable/entry/app.C.js",
      "/_app/immutable/chunks/a_xxxxxx.js", "/_app/immutable/chunks/aZxxxxxx.js",
      "/_app/immutable/chunks/abxxxxxx.js", "/_app/immutable/chunks/-bxxxxxx.js",
      "/_app/immutable/chunks/9bxxxxxx.js", "/_app/env.js"};
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return digest_path_less(a, b); });
  const std::vector<std::string> expected = {
      "/_app/env.js",
      "/_app/immutable/chunks/-bxxxxxx.js",  // "-" and digits before letters
      "/_app/immutable/chunks/9bxxxxxx.js",
      "/_app/immutable/chunks/abxxxxxx.js",  // "B" < "Z"
      "/_app/immutable/chunks/aZxxxxxx.js",
      "/_app/immutable/chunks/a_xxxxxx.js",  // "_" after every letter, whatever its case
      "/_app/immutable/entry/app.C.js",
      "/_app/immutable/entry/start.B.js",
      "/_app/immutable/nodes/0.A.js"};
  EXPECT_EQ(paths, expected);
  EXPECT_FALSE(digest_path_less("/a", "/a"));
  // In raw bytes 'A' (0x41) sorts before 'a' (0x61).
  EXPECT_TRUE(digest_path_less("/A", "/a")) << "a tie after folding falls back to byte order";
}

TEST(AssetCollect, PathsAreRootedWithForwardSlashesInByteOrder) {
  // The process id keeps concurrent runs apart; remove_all clears leftovers from an earlier run.
  const fs::path root = fs::temp_directory_path() / ("vorlune-collect-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "_app" / "immutable");
  std::ofstream(root / "index.html") << "<html>";
  std::ofstream(root / "_app" / "immutable" / "x.js") << "1";
  // Never written, so it must come back as an empty string.
  std::ofstream(root / "empty.txt");
  auto files = collect_files(root);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  // '_' (0x5F) sorts before 'e' and 'i', so the nested file comes first; the two directories are
  // not entries.
  EXPECT_EQ((*files)[0].path, "/_app/immutable/x.js");
  EXPECT_EQ((*files)[1].path, "/empty.txt");
  EXPECT_EQ((*files)[1].bytes, "");
  EXPECT_EQ((*files)[2].path, "/index.html");
  EXPECT_EQ((*files)[2].bytes, "<html>");
  fs::remove_all(root);

  EXPECT_FALSE(collect_files(root).ok()) << "a missing folder is an error, not an empty table";
}

}  // namespace
}  // namespace vorlune::asset_table
