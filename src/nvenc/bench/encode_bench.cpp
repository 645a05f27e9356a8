// Figures for the encoder's own CPU work per frame, on the recording fake driver (no GPU here):
// the copy into the input buffer (one block, or rows through a zero-filled temporary) and the
// stream-header rule on large access units. The fake's buffer allocation is included.
#include <chrono>
#include <cstdio>
#include <vector>

#include "fake_driver.hpp"
#include "vorlune/nvenc/annex_b.hpp"
#include "vorlune/nvenc/encoder.hpp"

using namespace vorlune;
using Clock = std::chrono::steady_clock;

namespace {

// Times encode_frame per frame on the fake driver at the given size. The fake is told which input
// pitch to report, and main passes 0 for its packed cases. Returns -1 if the session cannot open
// or any frame fails.
double encode_ms(std::uint32_t width, std::uint32_t height, std::uint32_t pitch, int frames) {
  cuda::testing::FakeDriver driver;
  driver.record = false;
  driver.pitch = pitch;
  auto session = nvenc::open_nvenc_session(driver, width, height, 60, nvenc::initial_bitrate_bps);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().full_text().c_str());
    return -1;
  }
  nvenc::NvencEncoder encoder(std::move(*session));
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 4, 0x5A);
  (void)encoder.encode_frame(frame, false);
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    auto unit = encoder.encode_frame(frame, false);
    if (!unit) return -1;
  }
  // The result is the average milliseconds per frame over the timed loop.
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// Times apply_stream_header on a unit of `size` bytes. The unit is filled with 0x11, which forms
// no false start codes, and has an IDR start code either at the front or after a leading SPS/PPS
// block.
double header_rule_us(std::size_t size, bool leading_sps, int rounds) {
  std::vector<std::uint8_t> unit(size, 0x11);
  // 0x67 & 0x1F is 7, the SPS type checked by the rule, and the 0x68 unit follows it.
  const std::uint8_t sps_pps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  std::size_t at = 0;
  if (leading_sps) {
    std::copy(std::begin(sps_pps), std::end(sps_pps), unit.begin());
    at = sizeof sps_pps;
  }
  const std::uint8_t idr[] = {0, 0, 1, 0x65};
  std::copy(std::begin(idr), std::end(idr), unit.begin() + static_cast<std::ptrdiff_t>(at));
  // A header is stored in advance, so the bare-IDR case takes the prepend path every round.
  std::optional<std::vector<std::uint8_t>> header = std::vector<std::uint8_t>(sps_pps, sps_pps + 12);
  std::size_t sink = 0;
  const auto start = Clock::now();
  // The unit is passed by value, so each round copies it too. Summing the sizes keeps the result
  // in use.
  for (int i = 0; i < rounds; ++i) sink += nvenc::apply_stream_header(unit, header).size();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  return sink == 0 ? -1 : us;
}

}  // namespace

int main() {
  std::printf("encode_frame 1920x1080, packed pitch 7680:  %.3f ms/frame\n",
              encode_ms(1920, 1080, 0, 200));
  std::printf("encode_frame 1920x1080, padded pitch 8192:  %.3f ms/frame\n",
              encode_ms(1920, 1080, 8192, 200));
  std::printf("encode_frame 2560x1440, packed pitch 10240: %.3f ms/frame\n",
              encode_ms(2560, 1440, 0, 100));
  std::printf("stream-header rule, 300 KB IDR led by SPS:  %.2f us\n",
              header_rule_us(300'000, true, 2000));
  std::printf("stream-header rule, 300 KB bare IDR:        %.2f us (header prepended)\n",
              header_rule_us(300'000, false, 2000));
  return 0;
}
