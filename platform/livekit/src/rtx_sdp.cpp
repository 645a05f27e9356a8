/*
 * Rewrites an SDP offer section by section, a section being the lines from one "m=" line up to the
 * next, and copies each line with its own ending. It drops the MID extmap lines only from video
 * sections that have no rid or simulcast attribute.
 */
#include "rtx_sdp.hpp"

#include "sdp_lines.hpp"

namespace vorlune::livekit {
namespace {

// "a=extmap:4 urn:…:sdes:mid" and "a=extmap:4/sendonly urn:…:sdes:mid".
bool is_mid_extmap(std::string_view line) {
  constexpr std::string_view prefix = "a=extmap:";
  if (!line.starts_with(prefix)) return false;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto uri = line.substr(space + 1);
  if (const auto end = uri.find(' '); end != std::string_view::npos) uri = uri.substr(0, end);
  return uri == kMidExtensionUri;
}

}  // namespace

std::string offer_without_video_mid(std::string_view sdp) {
  const auto lines = sdp_lines(sdp);
  std::string out;
  out.reserve(sdp.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = i + 1;
    while (end < lines.size() && !sdp_line_body(lines[end]).starts_with("m=")) ++end;
    bool strip = sdp_line_body(lines[i]).starts_with("m=video ");
    for (std::size_t j = i; j < end && strip; ++j) {
      if (sdp_line_body(lines[j]).starts_with("a=rid:") || sdp_line_body(lines[j]).starts_with("a=simulcast:")) strip = false;
    }
    for (std::size_t j = i; j < end; ++j) {
      if (strip && is_mid_extmap(sdp_line_body(lines[j]))) continue;
      out += lines[j];
    }
    i = end;
  }
  return out;
}

}  // namespace vorlune::livekit
