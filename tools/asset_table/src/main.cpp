// vorlune_asset_table --output FILE.cpp --function NAME [--input DIR]
// Writes the embedded asset table of DIR (no --input: an empty table). The output file is only
// rewritten when its content changes, so an unchanged web build recompiles nothing.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "vorlune/asset_table/generator.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: vorlune_asset_table --output FILE.cpp --function NAME [--input DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, function;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--input") input = argv[i + 1];
    else if (flag == "--output") output = argv[i + 1];
    else if (flag == "--function") function = argv[i + 1];
    else return usage();
  }
  if (argc % 2 == 0 || output.empty() || function.empty()) return usage();

  std::vector<vorlune::asset_table::SourceFile> files;
  if (!input.empty()) {
    auto collected = vorlune::asset_table::collect_files(input);
    if (!collected) {
      std::fprintf(stderr, "vorlune_asset_table: %s\n", collected.error().full_text().c_str());
      return 1;
    }
    files = std::move(collected).value();
  }
  auto table = vorlune::asset_table::generate_table_source(files, function);
  if (!table) {
    std::fprintf(stderr, "vorlune_asset_table: %s\n", table.error().full_text().c_str());
    return 1;
  }

  std::ifstream existing(output, std::ios::binary);
  std::ostringstream old;
  if (existing) old << existing.rdbuf();
  if (!existing || old.str() != table->cpp) {
    existing.close();
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << table->cpp;
    if (!out) {
      std::fprintf(stderr, "vorlune_asset_table: writing %s failed\n", output.c_str());
      return 1;
    }
  }
  std::printf("embedded assets: %zu files, %zu bytes stored for %zu bytes of files\n", table->files,
              table->stored_bytes, table->file_bytes);
  return 0;
}
