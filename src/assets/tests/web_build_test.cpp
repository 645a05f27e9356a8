// The table built from the real web build, checked against a plain copy of the files taken when
// they were embedded (the web build itself may have been rebuilt since).
#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <filesystem>

#include "vorlune/asset_table/generator.hpp"
#include "vorlune/assets/asset_source.hpp"

namespace vorlune::assets {
namespace {

TEST(AssetTableWebBuild, EveryFileOfTheBuildRoundTripsAndEveryScriptHasItsDigest) {
  const EmbeddedAssets assets = web_build_assets();
  if (assets.asset_map.entries.empty()) VORLUNE_SKIP_OR_FAIL() << "no web build was embedded (web/build missing at build time)";
  auto files = asset_table::collect_files(VORLUNE_EMBEDDED_SNAPSHOT);
  ASSERT_TRUE(files.ok()) << files.error().full_text();
  ASSERT_EQ(files->size(), assets.asset_map.entries.size());

  std::vector<std::string> scripts;
  for (const auto& file : *files) {
    auto found = lookup_asset(assets, file.path);
    ASSERT_TRUE(found.has_value()) << file.path;
    EXPECT_TRUE(std::string(found->begin(), found->end()) == file.bytes) << file.path;
    if (file.path.ends_with(".js")) scripts.push_back(asset_table::csp_sha256_source(file.bytes));
  }
  ASSERT_EQ(assets.script_digests.size(), scripts.size());
  std::vector<std::string> embedded;
  for (const auto& d : assets.script_digests) embedded.emplace_back(d.source);
  std::sort(scripts.begin(), scripts.end());
  std::sort(embedded.begin(), embedded.end());
  EXPECT_EQ(embedded, scripts);
  EXPECT_TRUE(lookup_asset(assets, "/index.html").has_value());
  EXPECT_FALSE(lookup_asset(assets, "index.html").has_value());
}

}  // namespace
}  // namespace vorlune::assets
