#pragma once
// Scanning H.264 Annex-B access units for start codes and IDR slices.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorlune::nvenc {

struct StartCode {
  std::size_t offset = 0;  // the start code's first zero
  std::size_t length = 0;  // 4 (00 00 00 01) or 3 (00 00 01)
};

// The first start code at a position from `from` up to size - 4, trying the 4-byte form before
// the 3-byte one at each position. A 3-byte start code in the last three bytes is never seen.
std::optional<StartCode> find_start_code(std::span<const std::uint8_t> bytes, std::size_t from = 0);

// The offset of the start code of the first IDR slice (NAL type 5), if any.
std::optional<std::size_t> find_idr_slice(std::span<const std::uint8_t> bytes);

// The stream-header rule for an IDR access unit: one that begins with a sequence parameter set
// refreshes `header` with everything in front of its IDR slice and comes back unchanged; any other
// comes back with the stored header in front.
std::vector<std::uint8_t> apply_stream_header(std::vector<std::uint8_t> access_unit,
                                              std::optional<std::vector<std::uint8_t>>& header);

}  // namespace vorlune::nvenc
