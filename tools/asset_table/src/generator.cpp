#include "vorlune/asset_table/generator.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "vorlune/asset_table/key_hash.hpp"

namespace vorlune::asset_table {

namespace fs = std::filesystem;

Result<std::vector<SourceFile>> collect_files(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return Error("pasta de assets não encontrada: " + root.string());
  std::vector<SourceFile> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    SourceFile file;
    file.path = "/" + fs::relative(it->path(), root, ec).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return Error("leitura de " + it->path().string() + " falhou");
    std::ostringstream content;
    content << in.rdbuf();
    file.bytes = std::move(content).str();
    files.push_back(std::move(file));
  }
  if (ec) return Error("listagem de " + root.string() + " falhou", {ec.message()});
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Result<std::string> brotli_compress(std::string_view bytes) {
  // The library writes an empty input as a 16-bit-window stream; this is the same empty stream
  // with the 22-bit window header (WBITS 22, ISLAST, ISLASTEMPTY).
  if (bytes.empty()) return std::string("\x3b");
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return Error("compressão brotli falhou");
  out.resize(size);
  return out;
}

std::string csp_sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)) + "'";
}

bool digest_path_less(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c))); };
  const bool folded_less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return fold(x) < fold(y); });
  if (folded_less) return true;
  const bool folded_greater = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(), [&](char x, char y) { return fold(x) < fold(y); });
  return !folded_greater && a < b;
}

namespace {

// splitmix64: a reproducible sequence of candidate keys.
std::uint64_t next_seed(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with a given key: buckets largest first, each given the first pair (a, b) under
// which all its keys land in free slots.
bool try_layout(const std::vector<std::string>& keys, std::uint64_t key, PerfectHashLayout& out) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t buckets = (n + 4) / 5;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(hash_key(key, k));

  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::uint32_t> order(buckets);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return members[x].size() > members[y].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  std::vector<std::size_t> slots(n, kFree);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(buckets, {0, 0});
  std::vector<std::uint32_t> placed;
  for (std::uint32_t bucket : order) {
    const auto& in_bucket = members[bucket];
    bool found = in_bucket.empty();
    for (std::uint32_t a = 0; a < n && !found; ++a) {
      for (std::uint32_t b = 0; b < n && !found; ++b) {
        placed.clear();
        bool fits = true;
        for (std::size_t index : in_bucket) {
          const std::uint32_t slot = displaced_slot(hashes[index], a, b, n);
          if (slots[slot] != kFree || std::find(placed.begin(), placed.end(), slot) != placed.end()) {
            fits = false;
            break;
          }
          placed.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < in_bucket.size(); ++j) slots[placed[j]] = in_bucket[j];
        pairs[bucket] = {a, b};
        found = true;
      }
    }
    if (!found) return false;
  }
  out.key = key;
  out.displacements = std::move(pairs);
  out.slots = std::move(slots);
  return true;
}

}  // namespace

Result<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys) {
  std::uint64_t state = 0x5ca1ab1e0ddba11ULL;
  PerfectHashLayout layout;
  if (keys.empty()) {
    layout.key = next_seed(state);
    return layout;
  }
  for (int attempt = 0; attempt < 1000; ++attempt)
    if (try_layout(keys, next_seed(state), layout)) return layout;
  return Error("nenhuma tabela de hash perfeito encontrada para " + std::to_string(keys.size()) + " chaves");
}

namespace {

// A C++ string literal of arbitrary bytes: printable ASCII as is, everything else as a
// three-digit octal escape (which cannot swallow a following digit).
void append_bytes_literal(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
      column += 4;
    }
  }
  out += '"';
}

}  // namespace

Result<TableSource> generate_table_source(const std::vector<SourceFile>& files, std::string_view function_name) {
  TableSource result;
  result.files = files.size();

  // Compress in parallel; quality 11 is the slow part of a build.
  std::vector<std::future<Result<std::string>>> jobs(files.size());
  std::vector<Result<std::string>> streams;
  const std::size_t width = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  streams.reserve(files.size());
  for (std::size_t start = 0; start < files.size(); start += width) {
    const std::size_t end = std::min(files.size(), start + width);
    for (std::size_t i = start; i < end; ++i)
      jobs[i] = std::async(std::launch::async, [&files, i] { return brotli_compress(files[i].bytes); });
    for (std::size_t i = start; i < end; ++i) streams.push_back(jobs[i].get());
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!streams[i]) return Error(streams[i].error()).context("compressão de " + files[i].path + " falhou");

  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.path);
  auto layout = build_perfect_hash(keys);
  if (!layout) return std::move(layout).error();
  auto pages = build_perfect_hash({});
  if (!pages) return std::move(pages).error();

  std::vector<std::size_t> scripts;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].path.ends_with(".js")) scripts.push_back(i);
  std::sort(scripts.begin(), scripts.end(),
            [&](std::size_t x, std::size_t y) { return digest_path_less(files[x].path, files[y].path); });

  std::string& cpp = result.cpp;
  cpp += "// Generated by vorlune_asset_table from the web build. Do not edit.\n";
  cpp += "#include \"vorlune/assets/embedded_assets.hpp\"\n\nnamespace vorlune::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& stream = streams[i].value();
    result.stored_bytes += stream.size();
    result.file_bytes += files[i].bytes.size();
    cpp += "// " + files[i].path + ": " + std::to_string(files[i].bytes.size()) + " bytes\n";
    cpp += "constexpr char kStream" + std::to_string(i) + "[] =\n    ";
    append_bytes_literal(cpp, stream);
    cpp += ";\n";
  }

  cpp += "\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t slot : layout->slots) {
    cpp += "    {";
    append_bytes_literal(cpp, files[slot].path);
    cpp += ", {kStream" + std::to_string(slot) + ", " + std::to_string(streams[slot]->size()) + "}},\n";
  }
  if (files.empty()) cpp += "    {{}, {}},  // placeholder: the table is empty\n";
  cpp += "};\n\nconstexpr Displacement kDisplacements[] = {\n";
  for (const auto& [a, b] : layout->displacements)
    cpp += "    {" + std::to_string(a) + "u, " + std::to_string(b) + "u},\n";
  if (layout->displacements.empty()) cpp += "    {0u, 0u},  // placeholder: no buckets\n";
  cpp += "};\n\nconstexpr CspDigest kScriptDigests[] = {\n";
  for (std::size_t index : scripts) {
    cpp += "    {CspDigest::script, \"" + csp_sha256_source(files[index].bytes) + "\"},  // " + files[index].path + "\n";
  }
  if (scripts.empty()) cpp += "    {CspDigest::script, {}},  // placeholder: no scripts\n";
  cpp += "};\n\n}  // namespace\n\n";

  char keys_text[64];
  std::snprintf(keys_text, sizeof keys_text, "0x%016llxULL", static_cast<unsigned long long>(layout->key));
  char page_key[64];
  std::snprintf(page_key, sizeof page_key, "0x%016llxULL", static_cast<unsigned long long>(pages->key));
  cpp += "EmbeddedAssets " + std::string(function_name) + "() {\n";
  cpp += "  return EmbeddedAssets{\n";
  cpp += "      PerfectHashMap<AssetEntry>{std::span(kDisplacements, " + std::to_string(layout->displacements.size()) +
         "), std::span(kEntries, " + std::to_string(files.size()) + "), " + keys_text + "},\n";
  cpp += "      std::span(kScriptDigests, " + std::to_string(scripts.size()) + "),\n";
  cpp += "      PerfectHashMap<PageDigests>{{}, {}, " + std::string(page_key) + "},\n";
  cpp += "  };\n}\n\n}  // namespace vorlune::assets\n";
  return result;
}

}  // namespace vorlune::asset_table
