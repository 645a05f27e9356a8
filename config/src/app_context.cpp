/*
 * Assembles the shell's AppContext from the compile-time identity, the single window, the default
 * icon, the embedded assets and the command authority. build_app_context_with_version does all the
 * work. build_app_context only passes the built-in version, and context_thread_entry only calls it
 * and hands back the same optional. The version text is parsed before anything is placed, so a bad
 * version throws and leaves `place` empty.
 */
#include "vorlune/config/app_context.hpp"

#include <memory>
#include <stdexcept>

#include "vorlune/assets/asset_source.hpp"
#include "vorlune/config/default_icon.hpp"
#include "vorlune/config/identity.hpp"
#include "vorlune/config/permissions.hpp"

namespace vorlune::config {

shell::WindowSettings main_window_settings() {
  shell::WindowSettings window;  // every key not set here keeps the shell's default
  window.url = "index.html";
  window.label = "main";
  window.title = std::string(kProductName);
  window.width = 760;
  window.height = 680;
  window.resizable = false;
  window.maximizable = false;
  window.decorations = false;
  return window;
}

void build_app_context_with_version(std::optional<shell::AppContext>& place, assets::EmbeddedAssets assets,
                                    std::string_view version) {
  std::string product_name(kProductName);
  // settings.version keeps this raw text, while package.version below holds the parsed form of the
  // same text.
  std::string version_text(version);
  std::string identifier(kIdentifier);

  shell::AppSettings settings;
  settings.windows.push_back(main_window_settings());
  settings.csp.reset();
  settings.frontend_dist = std::string(kFrontendDist);
  for (std::string_view icon : kBundleIcons) settings.bundle_icons.emplace_back(icon);
  settings.plugins.clear();
  settings.product_name = std::move(product_name);
  settings.version = std::move(version_text);
  settings.identifier = std::move(identifier);

  shell::AssetSource asset_source = assets::make_asset_source(assets);

  shell::PackageDetails package;
  package.name = std::string(kProductName);
  {
    const std::string parsed_copy(version);
    // For "0.1.0" this yields major 0, minor 1 and patch 0; "0.1" fails because it has no patch
    // part.
    auto semver = shell::parse_semver(parsed_copy);
    // A fault in the built-in configuration: nothing can be shown without a context.
    if (!semver) throw std::runtime_error(semver.error().full_text());
    package.version = std::move(semver).value();
  }
  package.authors = kAuthors;
  package.description = kDescription;
  package.package_name = kPackageName;

  // Shared and const, so copies of the context refer to one authority built from the manifests and
  // the table.
  auto authority = std::make_shared<const shell::CommandAuthority>(permission_manifests(), allowed_command_table());

  // Filled last, after the version is parsed, so a version fault leaves `place` empty. The icon
  // field points at the constant pixel array rather than holding a copy.
  place.emplace(shell::AppContext{
      .settings = std::move(settings),
      .package = std::move(package),
      .default_window_icon_buffer = std::nullopt,
      .default_window_icon = shell::RgbaIcon{default_icon_rgba(), kDefaultIconSize, kDefaultIconSize},
      .authority = std::move(authority),
      .assets = std::move(asset_source),
      .extra = std::nullopt,
  });
}

void build_app_context(std::optional<shell::AppContext>& place, assets::EmbeddedAssets assets) {
  build_app_context_with_version(place, assets, kVersion);
}

std::optional<shell::AppContext>& context_thread_entry(std::optional<shell::AppContext>& place,
                                                       const assets::EmbeddedAssets& assets) {
  build_app_context(place, assets);
  return place;
}

}  // namespace vorlune::config
