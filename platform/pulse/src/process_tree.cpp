#include "vorlune/pulse/process_tree.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vorlune::pulse {

std::optional<std::uint32_t> read_parent_pid(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const char* first = stat.data() + close + 4;  // past ") S "
  const char* last = stat.data() + stat.size();
  std::uint32_t parent = 0;
  const auto [end, ec] = std::from_chars(first, last, parent);
  if (ec != std::errc() || end == first) return std::nullopt;
  return parent;
}

bool in_process_tree(std::uint32_t candidate, std::uint32_t root, const ParentLookup& parent_of) {
  // Every process descends from 1 (and 0 is no process): neither is one program's tree.
  if (root <= 1) return false;
  std::uint32_t current = candidate;
  // Bounded walk: a pid reused while we walk could otherwise make a loop.
  for (int depth = 0; depth < 4096 && current != 0; ++depth) {
    if (current == root) return true;
    const auto parent = parent_of(current);
    if (!parent || *parent == current) return false;
    current = *parent;
  }
  return false;
}

}  // namespace vorlune::pulse
