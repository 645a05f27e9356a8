/*
 * Finds start codes and IDR slices in H.264 Annex-B bytes and applies the stream-header rule.
 * find_start_code scans byte positions. find_idr_slice calls it repeatedly, stepping past each NAL
 * header byte. apply_stream_header uses both to decide whether a unit refreshes the stored prefix
 * or gets it prepended.
 */
#include "vorlune/nvenc/annex_b.hpp"

namespace vorlune::nvenc {
namespace {

// Keeps only the low five bits, the NAL type, so the nal_ref_idc bits never matter: 0x65 and 0x25
// both give 5.
constexpr std::uint8_t nal_type_mask = 0x1F;
constexpr std::uint8_t nal_idr_slice = 5;
constexpr std::uint8_t nal_sequence_parameter_set = 7;

}  // namespace

std::optional<StartCode> find_start_code(std::span<const std::uint8_t> b, std::size_t from) {
  const std::size_t n = b.size();
  if (n < 4) return std::nullopt;
  // The n < 4 return above keeps n - 4 from wrapping. A `from` past n - 4 finds nothing. At a
  // given p the 4-byte form is tested first, so 00 00 00 01 at p is reported as length 4 at p,
  // never as length 3 at p + 1.
  for (std::size_t p = from; p <= n - 4; ++p) {
    if (b[p] != 0 || b[p + 1] != 0) continue;
    if (b[p + 2] == 0 && b[p + 3] == 1) return StartCode{p, 4};
    if (b[p + 2] == 1) return StartCode{p, 3};
  }
  return std::nullopt;
}

std::optional<std::size_t> find_idr_slice(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  std::size_t s = 0;
  // Needs at least four bytes left from s, the shortest start code plus one NAL byte.
  while (s + 3 < n) {
    auto code = find_start_code(b, s);
    if (!code) return std::nullopt;
    const std::size_t header = code->offset + code->length;
    // A start code that ends the buffer has no NAL type byte to read.
    if (header >= n) return std::nullopt;
    if ((b[header] & nal_type_mask) == nal_idr_slice) return code->offset;
    // Resumes past the NAL header byte, so the same start code is not found again.
    s = header + 1;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> apply_stream_header(std::vector<std::uint8_t> access_unit,
                                              std::optional<std::vector<std::uint8_t>>& header) {
  auto first = find_start_code(access_unit);
  // For example, 00 00 00 01 67 gives offset 0 and length 4, and byte 4 is 0x67, whose type is 7,
  // a sequence parameter set.
  if (first && first->offset + first->length < access_unit.size() &&
      (access_unit[first->offset + first->length] & nal_type_mask) == nal_sequence_parameter_set) {
    if (auto idr = find_idr_slice(access_unit)) {
      // The stored header is every byte before the IDR's start code. An SPS-led unit with no IDR
      // slice leaves the stored header as it was but is still returned untouched.
      header.emplace(access_unit.begin(), access_unit.begin() + static_cast<std::ptrdiff_t>(*idr));
    }
    return access_unit;
  }
  // With nothing stored, a unit not led by an SPS passes through as it is, even an empty one.
  if (!header) return access_unit;
  std::vector<std::uint8_t> joined;
  joined.reserve(header->size() + access_unit.size());
  joined.insert(joined.end(), header->begin(), header->end());
  joined.insert(joined.end(), access_unit.begin(), access_unit.end());
  return joined;
}

}  // namespace vorlune::nvenc
