#pragma once
// Skips that cannot hide a missing part. A test that finds its environment lacking something (no
// display, no sound server, no stack) skips with VORLUNE_SKIP_OR_FAIL() << "reason"; under
// VORLUNE_REQUIRE_ALL=1 (scripts/test.sh sets it) the same line is a failure with that reason.
// A case that a machine of this kind cannot run skips with VORLUNE_SKIP_ALLOWED("key"), the key
// and its reason listed in tests/allowed_skips.txt, the one list of allowed skips.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace vorlune::test_env {

inline constexpr const char* strict_variable = "VORLUNE_REQUIRE_ALL";

// Strict: a skip for a missing part fails instead.
inline bool strict() {
  const char* v = std::getenv(strict_variable);
  return v && *v && std::string_view(v) != "0";
}

// The reason listed for `key` in the list of allowed skips; empty when it is not listed.
inline std::string allowed_skip_reason(std::string_view key) {
  std::ifstream list(VORLUNE_ALLOWED_SKIPS);
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto end = line.find_first_of(" \t");
    if (end == std::string::npos || std::string_view(line).substr(0, end) != key) continue;
    const auto reason = line.find_first_not_of(" \t", end);
    return reason == std::string::npos ? std::string() : line.substr(reason);
  }
  return {};
}

// What a skip for a missing part says in strict mode, before its reason.
inline const char* missing_part_headline() {
  return strict() ? "a part this test needs is missing (VORLUNE_REQUIRE_ALL is set, so this fails instead of skipping):"
                  : "";
}

}  // namespace vorlune::test_env

// `return`s from the test (or its SetUp) as GTEST_SKIP() does, or as GTEST_FAIL() does in strict
// mode (both expand to this helper); the reason is streamed after it, as after either.
#define VORLUNE_SKIP_OR_FAIL()                                                       \
  return ::testing::internal::AssertHelper(                                          \
             ::vorlune::test_env::strict() ? ::testing::TestPartResult::kFatalFailure \
                                           : ::testing::TestPartResult::kSkip,        \
             __FILE__, __LINE__, ::vorlune::test_env::missing_part_headline()) =      \
             ::testing::Message()

// Skips with the listed reason of `key`; a key missing from the list is a failure.
#define VORLUNE_SKIP_ALLOWED(key)                                                       \
  do {                                                                                  \
    const std::string vorlune_reason_ = ::vorlune::test_env::allowed_skip_reason(key);  \
    if (vorlune_reason_.empty())                                                        \
      GTEST_FAIL() << "\"" << (key) << "\" is not in " << VORLUNE_ALLOWED_SKIPS         \
                   << ": not a skip a run allows";                                      \
    GTEST_SKIP() << "allowed on this kind of machine: " << vorlune_reason_;             \
  } while (0)
