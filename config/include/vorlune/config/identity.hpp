/*
 * Compile-time identity of the application; app_context.cpp copies these into the settings and
 * package details of the context.
 */
#pragma once
// Who the application is: the values built into the executable.

#include <array>
#include <string_view>

namespace vorlune::config {

inline constexpr std::string_view kIdentifier = "com.kestrafen.vorlune";
inline constexpr std::string_view kProductName = "Vorlune";
// Must parse as a semantic version with major, minor and patch parts, or building the context
// throws.
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAuthors = "you";
inline constexpr std::string_view kDescription = "A GTK shell";
inline constexpr std::string_view kPackageName = "app";
inline constexpr std::string_view kFrontendDist = "../build";
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

}  // namespace vorlune::config
