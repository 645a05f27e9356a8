#pragma once
// What "start_stream" starts a stream with; the page's argument reader fills it in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorlune::session {

// The argument "args" of "start_stream", fields in this order (the order of the array form and
// of the missing-field checks).
struct StartStreamArgs {
  std::string slug;
  std::string owner_secret;
  std::string app_url;
  std::string livekit_url;
  std::uint32_t fps = 0;
  std::string degradation;
  std::optional<std::int64_t> window_id;  // none: the primary monitor
  std::uint64_t max_bitrate_bps = 0;

  bool operator==(const StartStreamArgs&) const = default;
};

inline constexpr std::size_t kStartArgsFields = 8;

}  // namespace vorlune::session
