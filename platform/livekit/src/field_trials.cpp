#include "field_trials.hpp"

#include <vector>

namespace vorlune::livekit {

std::string default_field_trials() { return ""; }

namespace {

void parse_into(std::string_view text, std::map<std::string, std::string, std::less<>>& out) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    if (!pieces[i].empty()) out[std::string(pieces[i])] = std::string(pieces[i + 1]);
  }
}

}  // namespace

FieldTrials::FieldTrials(std::string_view ours, std::string_view extra) {
  parse_into(ours, trials_);
  parse_into(extra, trials_);
}

std::string FieldTrials::Lookup(absl::string_view key) const {
  auto it = trials_.find(std::string_view(key.data(), key.size()));
  return it == trials_.end() ? std::string() : it->second;
}

}  // namespace vorlune::livekit
