// Prints what serving costs: the table lookup alone and lookup plus decompression of each file.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vorlune/assets/asset_source.hpp"

int main() {
  using clock = std::chrono::steady_clock;
  const auto assets = vorlune::assets::web_build_assets();
  // `stored` sums compressed sizes from the table, while `files` sums decompressed sizes below, so
  // the printout compares the two.
  std::size_t stored = 0, files = 0;
  std::vector<std::string> paths;
  for (const auto& e : assets.asset_map.entries) {
    stored += e.data.size();
    paths.emplace_back(e.path);
  }
  if (paths.empty()) {
    std::printf("no web build embedded\n");
    return 0;
  }
  const int rounds = 20000;
  std::size_t hits = 0;
  auto start = clock::now();
  // Cycling through the paths spreads the lookups over every slot. Adding up the hits keeps each
  // `find` result in use.
  for (int r = 0; r < rounds; ++r) hits += assets.asset_map.find(paths[r % paths.size()]) != nullptr;
  const double lookup_ns = std::chrono::duration<double, std::nano>(clock::now() - start).count() / rounds;

  start = clock::now();
  // Decompresses each entry once, so this measures the full cost of serving the whole build.
  for (const auto& p : paths) files += vorlune::assets::lookup_asset(assets, p)->size();
  const double all_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();

  start = clock::now();
  // A hundred repeats of the entry page, averaged below into microseconds per request.
  for (int r = 0; r < 100; ++r) (void)vorlune::assets::lookup_asset(assets, "/index.html");
  const double index_us = std::chrono::duration<double, std::micro>(clock::now() - start).count() / 100;

  std::printf("entries %zu, stored %zu bytes for %zu bytes of files (hits %zu)\n", paths.size(), stored, files, hits);
  std::printf("lookup alone: %.0f ns; /index.html lookup+decompress: %.1f us; every file once: %.1f ms\n",
              lookup_ns, index_us, all_ms);
}
