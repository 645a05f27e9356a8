/*
 * Rewrites an SDP offer so each audio section that maps Opus asks for stereo. The text is split
 * into lines, and each section, from one m= line to the next, is handled on its own. In an audio
 * section, the first Opus rtpmap gives the payload type. That payload's fmtp line gets ";stereo=1"
 * appended unless a stereo parameter is already present. If no such fmtp line follows the map, one
 * is inserted right after it, and all other lines are copied unchanged.
 */
#include "opus_sdp.hpp"

#include "sdp_lines.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace vorlune::livekit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "a=rtpmap:111 opus/48000/2" -> "111"; empty when the line maps another codec.
std::string opus_payload(std::string_view line) {
  constexpr std::string_view prefix = "a=rtpmap:";
  if (line.substr(0, prefix.size()) != prefix) return {};
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {};
  // The codec name is compared case-insensitively, so "OPUS/48000/2" also matches.
  if (lower(line.substr(space + 1, 5)) != "opus/") return {};
  return std::string(line.substr(prefix.size(), space - prefix.size()));
}

// Whether a format's parameters ("minptime=10;useinbandfec=1") hold `name=1`, as a whole
// parameter: "sprop-stereo=1" is not "stereo=1".
bool has_param(std::string_view params, std::string_view name) {
  std::size_t at = 0;
  while (at <= params.size()) {
    auto end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    auto p = params.substr(at, end - at);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    // Example: in "minptime=10; stereo=0" the second piece loses its leading space and matches by
    // name, so any value counts.
    const auto eq = p.find('=');
    if (eq != std::string_view::npos && lower(p.substr(0, eq)) == lower(name)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string offer_with_stereo_opus(std::string_view sdp) {
  const auto lines = sdp_lines(sdp);
  // A new line takes the ending of the line it extends or follows, or CRLF when that line has
  // none.
  auto ending = [](std::string_view line) {
    if (line.ends_with("\r\n")) return std::string("\r\n");
    if (line.ends_with("\n")) return std::string("\n");
    return std::string("\r\n");
  };

  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  std::size_t i = 0;
  while (i < lines.size()) {
    // A section runs from its "m=" line to the next one.
    std::size_t end = i + 1;
    while (end < lines.size() && !sdp_line_body(lines[end]).starts_with("m=")) ++end;
    const bool audio = sdp_line_body(lines[i]).starts_with("m=audio ");
    std::string payload;
    std::size_t rtpmap = lines.size();
    if (audio) {
      for (std::size_t j = i; j < end && payload.empty(); ++j) {
        payload = opus_payload(sdp_line_body(lines[j]));
        if (!payload.empty()) rtpmap = j;
      }
    }
    for (std::size_t j = i; j < end; ++j) {
      std::string line(lines[j]);
      if (!payload.empty()) {
        const std::string prefix = "a=fmtp:" + payload + " ";
        const auto v = sdp_line_body(line);
        if (v.starts_with(prefix)) {
          // The line is rebuilt from its body, so its ending is added again after the new
          // parameter.
          if (!has_param(v.substr(prefix.size()), "stereo")) line = std::string(v) + ";stereo=1" + ending(line);
        }
      }
      out.push_back(std::move(line));
      if (j == rtpmap && !payload.empty()) {
        // Where a format line follows it is found below; otherwise one is put here, after the map.
        bool later = false;
        for (std::size_t k = j + 1; k < end && !later; ++k) later = sdp_line_body(lines[k]).starts_with("a=fmtp:" + payload + " ");
        if (!later) {
          out.push_back("a=fmtp:" + payload + " stereo=1" + ending(lines[j]));
        }
      }
    }
    i = end;
  }
  std::string result;
  for (const auto& l : out) result += l;
  return result;
}

}  // namespace vorlune::livekit
