#pragma once
// A scratch folder of the test's own: made by mkdtemp (a fresh name, mode 0700), so that no other
// user can have planted it, or a symlink in its place, beforehand.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlune::test_env {

// <temp>/<prefix>XXXXXX; empty when it cannot be made.
inline std::filesystem::path private_dir(std::string_view prefix) {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / (std::string(prefix) + "XXXXXX")).string();
  if (error || mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace vorlune::test_env
