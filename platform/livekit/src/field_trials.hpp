#pragma once
// The libwebrtc field trials the media stack runs with.

#include <map>
#include <string>
#include <string_view>

#include "api/field_trials_view.h"

namespace vorlune::livekit {

// Ours, as a field-trial string ("Name/Value/Name/Value/"); each is explained where it is set.
std::string default_field_trials();

// Trials parsed from a field-trial string: `ours`, then `extra` (a key in both takes `extra`'s
// value). A piece without its value is left out.
class FieldTrials final : public webrtc::FieldTrialsView {
 public:
  FieldTrials(std::string_view ours, std::string_view extra);
  std::string Lookup(absl::string_view key) const override;

 private:
  std::map<std::string, std::string, std::less<>> trials_;
};

}  // namespace vorlune::livekit
