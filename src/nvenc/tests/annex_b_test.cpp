/*
 * Tests find_idr_slice and apply_stream_header with tables of hand-built byte units, covering
 * short, empty and start-code-only edge cases. A final test uses encoder output from the fixture
 * header, checking both offsets and the stored header.
 */
#include <gtest/gtest.h>

#include "vorlune/nvenc/annex_b.hpp"
#include "x264_fixture.hpp"

namespace vorlune::nvenc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(NvencFindIdrSlice, FindsTheStartCodeOfTheFirstIdrSlice) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> expected;
  };
  // For the SPS, PPS, SEI, then IDR case, offset 17 is 4+2 bytes of SPS, 4+2 of PPS and 3+2 of
  // SEI. In the last-three-bytes cases the scan stops at size - 4, so a 3-byte code there goes
  // unseen.
  const Case cases[] = {
      {"3-byte start code", {0, 0, 1, 0x65}, 0},
      {"after an SPS", {0, 0, 1, 0x67, 0, 0, 1, 0x65}, 4},
      {"4-byte start code wins", {0, 0, 0, 1, 0x65}, 0},
      {"nal_ref_idc bits ignored", {0, 0, 0, 1, 0x25, 0x88}, 0},
      {"SPS, PPS, SEI, then IDR",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
       17},
      {"no IDR slice", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x41, 0x9A}, std::nullopt},
      {"3-byte start code in the last three bytes", {0xAA, 0xBB, 0, 0, 1}, std::nullopt},
      {"IDR start code at the very end, no NAL byte", {0, 0, 0, 1, 0x67, 0, 0, 1}, std::nullopt},
      {"start code without a following byte", {0, 0, 0, 1}, std::nullopt},
      {"too short", {0, 0, 1}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"no start code", {1, 2, 3, 4, 5, 0x65}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_idr_slice(c.bytes), c.expected) << c.name;
  }
}

TEST(NvencStreamHeader, StoresAndPrependsTheHeaderOfIdrAccessUnits) {
  const Bytes sps_pps_idr = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE,
                             0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes header = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE};
  const Bytes bare_idr = {0, 0, 0, 1, 0x65, 0x11, 0x22};

  std::optional<Bytes> stored;
  // A bare IDR with nothing stored comes back as it was and stores nothing.
  EXPECT_EQ(apply_stream_header(bare_idr, stored), bare_idr) << "no header yet";
  EXPECT_FALSE(stored.has_value());

  EXPECT_EQ(apply_stream_header(sps_pps_idr, stored), sps_pps_idr);
  ASSERT_TRUE(stored.has_value());
  // The 13-byte header ends just before the IDR's 3-byte start code at offset 13.
  EXPECT_EQ(*stored, header) << "everything up to, not including, the IDR's 00 00 01";

  Bytes expected = header;
  expected.insert(expected.end(), bare_idr.begin(), bare_idr.end());
  EXPECT_EQ(apply_stream_header(bare_idr, stored), expected);
  EXPECT_EQ(*stored, header) << "prepending leaves the header as it was";
}

TEST(NvencStreamHeader, EdgeCasesKeepOrUseTheStoredHeader) {
  const Bytes header = {0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x68, 0x02};
  auto with_header = [&](Bytes unit) {
    Bytes joined = header;
    joined.insert(joined.end(), unit.begin(), unit.end());
    return joined;
  };
  struct Case {
    const char* name;
    Bytes unit;
    Bytes with_stored;     // result when a header is stored
    Bytes without_stored;  // result when none is
  };
  const Bytes sps_only = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  const Bytes short_unit = {0, 0, 1};
  const Bytes bare_code = {0, 0, 0, 1};
  const Bytes pps_first = {0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  const Bytes no_code = {0x65, 0x88, 0x84, 0x21, 0x00};
  // Each unit is run both with a header stored and without one. Only an SPS-led unit with no IDR
  // slice is returned unchanged in both runs, and an empty unit with a stored header yields the
  // header alone.
  const Case cases[] = {
      {"SPS but no IDR slice", sps_only, sps_only, sps_only},
      {"shorter than 4 bytes", short_unit, with_header(short_unit), short_unit},
      {"empty", {}, header, {}},
      {"start code with nothing after it", bare_code, with_header(bare_code), bare_code},
      {"first NAL unit is not an SPS", pps_first, with_header(pps_first), pps_first},
      {"no start code at all", no_code, with_header(no_code), no_code},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the stored header, so one case cannot change the next.
    std::optional<Bytes> stored = header;
    EXPECT_EQ(apply_stream_header(c.unit, stored), c.with_stored) << c.name;
    EXPECT_EQ(stored, header) << c.name << ": the stored header is unchanged";
    std::optional<Bytes> none;
    EXPECT_EQ(apply_stream_header(c.unit, none), c.without_stored) << c.name;
    EXPECT_FALSE(none.has_value()) << c.name;
  }
}

// An SPS-led unit replaces a stored header even when it uses 3-byte start codes, leaving the 5
// bytes in front of its IDR.
TEST(NvencStreamHeader, ANewSpsReplacesTheStoredHeader) {
  std::optional<Bytes> stored = Bytes{0, 0, 0, 1, 0x67, 0x01};
  const Bytes fresh = {0, 0, 1, 0x67, 0x09, 0, 0, 1, 0x65, 0x77};
  EXPECT_EQ(apply_stream_header(fresh, stored), fresh);
  EXPECT_EQ(stored, (Bytes{0, 0, 1, 0x67, 0x09}));
}

TEST(NvencStreamHeader, RealEncoderOutput) {
  using namespace fixture;
  const Bytes first = joined({&sps, &pps, &idr_slice_0});
  // In the joined output the IDR slice starts right after the SPS and PPS bytes.
  EXPECT_EQ(find_idr_slice(first), sps.size() + pps.size());
  EXPECT_EQ(find_idr_slice(p_slice_1), std::nullopt);
  EXPECT_EQ(find_idr_slice(idr_slice_2), 0u);

  std::optional<Bytes> stored;
  EXPECT_EQ(apply_stream_header(first, stored), first);
  EXPECT_EQ(stored, joined({&sps, &pps}));
  // A later bare IDR gets the SPS and PPS stored from the first unit in front of it.
  EXPECT_EQ(apply_stream_header(idr_slice_2, stored), joined({&sps, &pps, &idr_slice_2}));
}

}  // namespace
}  // namespace vorlune::nvenc
