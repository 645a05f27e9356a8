/*
 * Builds the shell's error texts and parses semantic versions. parse_semver first strips build
 * metadata after the first "+", then a pre-release after the first "-" of what remains. It checks
 * each as dot-separated runs of letters, digits and "-", then reads exactly three dot-separated
 * numbers.
 */
#include <charconv>
#include <string>

#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {

std::string not_found_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_message(std::string_view key) {
  return "missing required key " + std::string(key);
}

namespace {

// A numeric identifier: digits only, no leading zero unless it is "0".
bool read_number(std::string_view text, std::uint64_t& out) {
  // Leading zeros are refused, so "01" fails while "0" passes.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars reports a value beyond the uint64 range as an error, so such a number is refused
  // rather than wrapped.
  return ec == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier, from a leading, trailing or doubled dot, fails the whole string.
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  SemVer version;
  std::string_view core = text;
  // Splitting at "+" first keeps a "-" inside build metadata there: "1.2.3+a-b" has no
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(version.build)) return Error("invalid build metadata in version " + quoted);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(version.pre_release)) return Error("invalid pre-release in version " + quoted);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return Error("version " + quoted + " is not MAJOR.MINOR.PATCH");
    if (!read_number(core.substr(0, dot), *parts[i])) return Error("invalid number in version " + quoted);
    if (!last) core = core.substr(dot + 1);
  }
  return version;
}

}  // namespace vorlune::shell
