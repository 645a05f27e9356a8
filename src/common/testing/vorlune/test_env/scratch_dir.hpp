#pragma once
// A private_dir that goes with its test: removed once the test has passed; kept when it failed,
// for what it explains, and named in the test's output.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <ostream>
#include <string_view>
#include <system_error>

#include "vorlune/test_env/private_dir.hpp"

namespace vorlune::test_env {

// `dir` at its test's end: removed when the test passed, else kept and named on `out`.
inline void settle(const std::filesystem::path& dir, bool failed, std::ostream& out) {
  if (dir.empty()) return;
  if (failed) {
    out << "kept for a look: " << dir.string() << std::endl;
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Made at construction (empty when it cannot be), settled at destruction by whether the test
// running then has failed. Destroy it after the processes that write into it have ended.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) : path_(private_dir(prefix)) {}
  ~ScratchDir() { settle(path_, ::testing::Test::HasFailure(), std::cerr); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorlune::test_env
