#pragma once
// The event listeners of one window's page: which page-side handler wants which event.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::shell {

class EventRegistry {
 public:
  // Returns the new listener's id, unique within this registry.
  std::uint64_t add(std::string event, std::uint64_t handler);
  // False when no such listener exists.
  bool remove(std::uint64_t id);
  // The page-side handler ids listening to `event`, in registration order.
  std::vector<std::uint64_t> handlers_for(std::string_view event) const;
  // A new document replaces the page, and its handlers with it.
  void clear() { listeners_.clear(); }
  bool empty() const { return listeners_.empty(); }

 private:
  struct Listener {
    std::string event;
    std::uint64_t handler;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

// Event names: non-empty, of letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace vorlune::shell
