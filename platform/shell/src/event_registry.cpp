/*
 * Keeps one page's listeners under ids from a counter that starts at 1 and only grows, and clear
 * does not reset it, so ids are never reused. handlers_for walks the map in id order, which is
 * registration order.
 */
#include "event_registry.hpp"

namespace vorlune::shell {

std::uint64_t EventRegistry::add(std::string event, std::uint64_t handler) {
  std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{std::move(event), handler});
  return id;
}

bool EventRegistry::remove(std::uint64_t id) { return listeners_.erase(id) > 0; }

std::vector<std::uint64_t> EventRegistry::handlers_for(std::string_view event) const {
  std::vector<std::uint64_t> handlers;
  for (const auto& [id, listener] : listeners_)
    if (listener.event == event) handlers.push_back(listener.handler);
  return handlers;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorlune::shell
