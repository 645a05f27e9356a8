#pragma once
// Turns a folder of web files into the C++ source of a constant embedded asset table:
// every file one brotli stream, a perfect-hash index over the paths, and the SHA-256 source
// expressions of the script files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlune/error.hpp"

namespace vorlune::asset_table {

struct SourceFile {
  std::string path;  // "/" + path relative to the folder, "/" between folders
  std::string bytes;
};

// Every regular file under `root`, in byte order of path. A missing folder is an error.
Result<std::vector<SourceFile>> collect_files(const std::filesystem::path& root);

// One complete brotli stream with a 22-bit window.
Result<std::string> brotli_compress(std::string_view bytes);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string csp_sha256_source(std::string_view bytes);

// The upper-case-folded path order of the script digests (ties in plain byte order).
bool digest_path_less(std::string_view a, std::string_view b);

struct PerfectHashLayout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;  // (a, b) per bucket
  std::vector<std::size_t> slots;  // slots[s] = index of the key stored in slot s
};

// Chooses a key and displacement pairs so that every key gets a slot of its own, about five
// keys per bucket. Deterministic for a given key set. No keys: no pairs and no slots.
Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys);

struct TableSource {
  std::string cpp;
  std::size_t files = 0, stored_bytes = 0, file_bytes = 0;
};

// The generated translation unit. It defines `vorlune::assets::<function_name>()`, returning the
// EmbeddedAssets record over constant arrays.
Result<TableSource> generate_table_source(const std::vector<SourceFile>& files,
                                          std::string_view function_name);

}  // namespace vorlune::asset_table
