#include "vorlune/livekit/livekit.hpp"

namespace vorlune::livekit {

bool StatsEntry::get_bool(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return false;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return false;
}

double StatsEntry::get_number(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return 0;
  if (const double* d = std::get_if<double>(&it->second)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
  return 0;
}

std::string StatsEntry::get_string(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace vorlune::livekit
