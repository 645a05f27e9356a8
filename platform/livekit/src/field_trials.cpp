#include "field_trials.hpp"

#include <vector>

namespace vorlune::livekit {

// Screen content is paced at the estimate itself and fills it (a changing window compresses badly),
// so goog_cc never sees an application-limited region, never sends a probe, and after a narrow
// spell climbs back by its additive increase alone: 15-20 s from 1.5 to 6 Mbit/s. These make it
// probe every 2 s at twice the estimate whatever the encoder sends:
// - the detector counts the link as unused once less than 110 % of the estimate goes out (the
//   pacer never sends more than 100 % of it for screen content);
// - a probe every 2 s, not 5;
// - a probe long enough (60 ms, 20 packets) to overflow a shallow bottleneck queue, so that what
//   comes back is the link's rate and not the rate the queue took in (short probes into a
//   bucket with room read high and lift the estimate over a narrow link).
std::string default_field_trials() {
  return "WebRTC-AlrDetectorParameters/bw_usage:1.1,start:0.4,stop:-0.6/"
         "WebRTC-Bwe-AlrProbing/alr_interval:2s,alr_scale:2/"
         "WebRTC-Bwe-ProbingBehavior/min_probe_packets_sent:20,min_probe_duration:60ms/";
}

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
