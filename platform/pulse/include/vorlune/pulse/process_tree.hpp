#pragma once
// Which processes belong to a process tree, by the parent links of /proc/<pid>/stat.

#include <cstdint>
#include <functional>
#include <optional>

namespace vorlune::pulse {

// The parent of `pid`, or nothing when the process is gone or unreadable.
std::optional<std::uint32_t> read_parent_pid(std::uint32_t pid);

using ParentLookup = std::function<std::optional<std::uint32_t>(std::uint32_t)>;

// True when `candidate` is `root` or one of its descendants; never for a root of 0 or 1.
bool in_process_tree(std::uint32_t candidate, std::uint32_t root,
                     const ParentLookup& parent_of = read_parent_pid);

}  // namespace vorlune::pulse
