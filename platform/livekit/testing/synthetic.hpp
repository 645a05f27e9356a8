#pragma once
// A moving synthetic picture with a readable frame counter, and a tone, for publication tests.
// The counter: two rows of 40 blocks at the top-left (the viewer's page/counter.js reads it):
// row 0 alternates white/black, row 1 holds the 32-bit value MSB first and a check byte.

#include <cstdint>
#include <vector>

#include "vorlune/media/sources.hpp"

namespace vorlune::livekit::testing {

constexpr int kCounterBlock = 16;

std::uint8_t counter_check_byte(std::uint32_t value);

// Draws frame `index` into an I420 picture: a sliding bar over a gradient, plus the counter.
void draw_i420(media::I420Buffer& picture, std::uint32_t index, std::uint32_t counter_value);

// Fresh noise over the bottom `percent` of the rows (luma and chroma), from a xorshift `state`.
void draw_noise(media::I420Buffer& picture, int percent, std::uint32_t& state);

// Planar I420 in one packed buffer (strides width, (width + 1) / 2), for encoders.
struct PackedI420 {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;
};
void draw_packed(PackedI420& picture, std::uint32_t index, std::uint32_t counter_value);

// 10 ms of a sine tone at 48 kHz stereo, continuing from `phase` samples.
media::AudioChunk tone_chunk(double hz, std::uint64_t& phase, double amplitude = 0.3);

}  // namespace vorlune::livekit::testing
