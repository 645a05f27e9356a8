#pragma once

#include <string_view>
#include <vector>

namespace vorlune::livekit {

// An SDP's lines, each with its own ending ("\r\n", "\n", or none for a last line without one).
inline std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < sdp.size();) {
    auto end = sdp.find('\n', at);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    lines.push_back(sdp.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A line without its ending.
inline std::string_view sdp_line_body(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace vorlune::livekit
