/*
 * Builds the context through context_thread_entry on the test's own thread, from a one-entry asset
 * table. The tests check the window, the keys left at shell defaults, the identity and package,
 * the borrowed icon, the size of the authority's table and the asset source. The last test calls
 * build_app_context_with_version directly, to show that a bad version throws before anything is
 * placed.
 */
#include "vorlune/config/app_context.hpp"

#include <gtest/gtest.h>

#include "vorlune/config/default_icon.hpp"

namespace vorlune::config {
namespace {

// Static constants, so the spans handed to the map still point at valid data after one_entry_table
// returns; the asset test compares against &kEntry.
constexpr assets::AssetEntry kEntry{"/index.html", ""};
constexpr assets::Displacement kPair{0, 0};

// A one-entry table: enough to see that the context serves the record it was given.
assets::EmbeddedAssets one_entry_table() {
  // Returned by value as a temporary that is gone once context_thread_entry returns, so the
  // context's asset source has to keep its own copy.
  return assets::EmbeddedAssets{assets::PerfectHashMap<assets::AssetEntry>{std::span(&kPair, 1), std::span(&kEntry, 1), 7},
                                {}, {}};
}

// Uses EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions return void and
// cannot be used in a function that returns a value.
shell::AppContext built() {
  std::optional<shell::AppContext> place;
  context_thread_entry(place, one_entry_table());
  EXPECT_TRUE(place.has_value());
  return std::move(*place);
}

TEST(ConfigContext, OneFramelessFixedSizeWindowNamedMain) {
  const shell::AppContext context = built();
  ASSERT_EQ(context.settings.windows.size(), 1u);
  const shell::WindowSettings& w = context.settings.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vorlune");
  EXPECT_EQ(w.width, 760.0);
  EXPECT_EQ(w.height, 680.0);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
}

// Compares against a default-constructed WindowSettings, so these expectations follow the shell's
// defaults; only the direct checks in the first two lines pin literal values.
TEST(ConfigContext, EveryOtherWindowKeyKeepsTheShellDefault) {
  const shell::WindowSettings w = built().settings.windows.front();
  const shell::WindowSettings d;
  EXPECT_TRUE(w.visible && w.focus && w.shadow && w.create);
  EXPECT_FALSE(w.center || w.always_on_top || w.skip_taskbar || w.fullscreen);
  EXPECT_EQ(w.create, d.create);
  EXPECT_EQ(w.drag_drop_enabled, d.drag_drop_enabled);
  EXPECT_EQ(w.focusable, d.focusable);
  EXPECT_EQ(w.transparent, d.transparent);
  EXPECT_EQ(w.maximized, d.maximized);
  EXPECT_EQ(w.always_on_bottom, d.always_on_bottom);
  EXPECT_EQ(w.visible_on_all_workspaces, d.visible_on_all_workspaces);
  EXPECT_EQ(w.content_protected, d.content_protected);
  EXPECT_EQ(w.incognito, d.incognito);
  EXPECT_EQ(w.use_https_scheme, d.use_https_scheme);
  EXPECT_EQ(w.javascript_disabled, d.javascript_disabled);
  EXPECT_EQ(w.allow_link_preview, d.allow_link_preview);
  EXPECT_EQ(w.general_autofill_enabled, d.general_autofill_enabled);
  EXPECT_EQ(w.title_bar_style, d.title_bar_style);
  EXPECT_EQ(w.scroll_bar_style, d.scroll_bar_style);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_FALSE(w.user_agent || w.parent || w.proxy_url || w.data_directory || w.devtools || w.theme ||
               w.background_color || w.window_classname || w.additional_browser_args);
}

TEST(ConfigContext, IdentityPackageAndSections) {
  const shell::AppContext context = built();
  EXPECT_EQ(context.settings.identifier, "com.kestrafen.vorlune");
  EXPECT_EQ(context.settings.product_name, "Vorlune");
  EXPECT_EQ(context.settings.version, "0.1.0");
  EXPECT_FALSE(context.settings.csp.has_value()) << "no policy: each document's own applies";
  EXPECT_TRUE(context.settings.plugins.empty());
  EXPECT_EQ(context.settings.frontend_dist, "../build");
  EXPECT_EQ(context.settings.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));

  EXPECT_EQ(context.package.name, "Vorlune");
  EXPECT_EQ(context.package.version.major, 0u);
  EXPECT_EQ(context.package.version.minor, 1u);
  EXPECT_EQ(context.package.version.patch, 0u);
  EXPECT_TRUE(context.package.version.pre_release.empty());
  EXPECT_TRUE(context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "you");
  // The description "A GTK shell" is 11 characters long.
  EXPECT_EQ(context.package.description.size(), 11u);
  EXPECT_EQ(context.package.package_name, "app");

  EXPECT_FALSE(context.default_window_icon_buffer.has_value());
  EXPECT_FALSE(context.extra.has_value());
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  EXPECT_EQ(context.default_window_icon.rgba.data(), default_icon_rgba().data()) << "borrowed, not copied";
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  ASSERT_NE(context.authority, nullptr);
  // The 95 keys are the nine resolved default sets plus three window additions; the permissions
  // tests count them per plug-in.
  EXPECT_EQ(context.authority->table().allowed.size(), 95u);
}

TEST(ConfigContext, AssetSourceOwnsACopyOfTheRecordItWasGiven) {
  const shell::AppContext context = built();
  ASSERT_TRUE(context.assets.table);
  // The asset source keeps its record behind a type-erased pointer; this cast relies on
  // make_asset_source storing an EmbeddedAssets there.
  const auto* record = static_cast<const assets::EmbeddedAssets*>(context.assets.table.get());
  EXPECT_EQ(record->asset_map.entries.data(), &kEntry) << "the heap copy refers to the same constant data";
  std::vector<std::string> paths;
  // each_asset takes the erased record and calls back once per stored path; with one entry, that
  // path is "/index.html".
  context.assets.each_asset(context.assets.table.get(),
                            [&](std::string_view path, std::span<const std::uint8_t>) { paths.emplace_back(path); });
  EXPECT_EQ(paths, std::vector<std::string>{"/index.html"});
}

TEST(ConfigContext, AVersionThatIsNotSemanticIsFatalAndLeavesNoContext) {
  std::optional<shell::AppContext> place;
  // "0.1" lacks a patch number, so parsing fails and the throw comes before `place` is filled.
  EXPECT_THROW(build_app_context_with_version(place, one_entry_table(), "0.1"), std::exception);
  EXPECT_FALSE(place.has_value());
  // A full semantic version, with pre-release "rc.1" and build "b7", is accepted, which shows the
  // same `place` can be filled after a failed call.
  build_app_context_with_version(place, one_entry_table(), "2.0.0-rc.1+b7");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->package.version.major, 2u);
  EXPECT_EQ(place->package.version.pre_release, "rc.1");
}

}  // namespace
}  // namespace vorlune::config
