/*
 * Draws synthetic test pictures into I420 planes and makes a stereo sine tone. The shared draw
 * lays down a gradient, a sliding bar and the two-row counter pattern over whatever planes and
 * strides it is given; draw_i420 and draw_packed differ only in where those planes come from.
 * draw_noise overwrites bottom rows with xorshift output, and tone_chunk keeps a running sample
 * count so successive chunks join without a phase jump.
 */
#include "synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vorlune::livekit::testing {

std::uint8_t counter_check_byte(std::uint32_t v) {
  // XOR of the value's four bytes and 0xA5: value 0 gives 0xA5, value 1 gives 0xA4.
  return static_cast<std::uint8_t>(((v >> 24) ^ (v >> 16) ^ (v >> 8) ^ v ^ 0xA5) & 0xFF);
}

namespace {

void draw(int width, int height, std::uint8_t* y, int sy, std::uint8_t* u, int su, std::uint8_t* v, int sv,
          std::uint32_t index, std::uint32_t value) {
  // The bar moves 12 pixels a frame and wraps: at width 640, frame 60 puts it at x = 720 % 640 =
  // 80.
  const int bar_x = static_cast<int>((index * 12) % static_cast<std::uint32_t>(std::max(width, 1)));
  for (int row = 0; row < height; ++row) {
    std::uint8_t* line = y + row * sy;
    const std::uint8_t base = static_cast<std::uint8_t>(40 + (row * 140) / std::max(height, 1));
    std::memset(line, base, static_cast<std::size_t>(width));
    const int bar_w = std::min(64, width - bar_x);
    if (bar_w > 0) std::memset(line + bar_x, 200, static_cast<std::size_t>(bar_w));
  }
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int row = 0; row < ch; ++row) {
    std::memset(u + row * su, static_cast<int>(90 + (index % 60)), static_cast<std::size_t>(cw));
    std::memset(v + row * sv, 150, static_cast<std::size_t>(cw));
  }
  // Counter blocks: Y 235 / 16 (limited-range white / black) with neutral chroma.
  const std::uint8_t check = counter_check_byte(value);
  for (int i = 0; i < 40; ++i) {
    const bool clock = i % 2 == 0;
    // Columns 0 to 31 carry bit 31 down to bit 0, columns 32 to 39 the check byte's bit 7 down to
    // bit 0; at 16 pixels a block the pattern covers 640 by 32 luma pixels.
    const bool bit = i < 32 ? ((value >> (31 - i)) & 1) : ((check >> (39 - i)) & 1);
    for (int r = 0; r < 2; ++r) {
      const bool white = r == 0 ? clock : bit;
      for (int py = r * kCounterBlock; py < (r + 1) * kCounterBlock && py < height; ++py) {
        for (int px = i * kCounterBlock; px < (i + 1) * kCounterBlock && px < width; ++px) {
          y[py * sy + px] = white ? 235 : 16;
        }
      }
      // Chroma is half resolution, so each block's chroma is 8 by 8 and neutral 128; the `ch` and
      // `cw` bounds clip the pattern on small pictures.
      for (int py = r * kCounterBlock / 2; py < (r + 1) * kCounterBlock / 2 && py < ch; ++py) {
        for (int px = i * kCounterBlock / 2; px < (i + 1) * kCounterBlock / 2 && px < cw; ++px) {
          u[py * su + px] = 128;
          v[py * sv + px] = 128;
        }
      }
    }
  }
}

}  // namespace

void draw_i420(media::I420Buffer& p, std::uint32_t index, std::uint32_t value) {
  draw(static_cast<int>(p.width()), static_cast<int>(p.height()), p.data_y(), p.stride_y(), p.data_u(), p.stride_u(),
       p.data_v(), p.stride_v(), index, value);
}

void draw_noise(media::I420Buffer& p, int percent, std::uint32_t& state) {
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  auto fill = [&](std::uint8_t* data, int stride, int width, int height) {
    // Rows round down: 720 rows at 25 percent give 180, rows 540 to 719.
    const int rows = height * std::clamp(percent, 0, 100) / 100;
    for (int y = height - rows; y < height; ++y) {
      std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
      // Only whole 4-byte groups are written, so up to 3 trailing bytes of a row keep their old
      // value.
      for (int x = 0; x + 4 <= width; x += 4) {
        const std::uint32_t r = next();
        std::memcpy(row + x, &r, 4);
      }
    }
  };
  const int w = static_cast<int>(p.width()), h = static_cast<int>(p.height());
  fill(p.data_y(), p.stride_y(), w, h);
  fill(p.data_u(), p.stride_u(), (w + 1) / 2, (h + 1) / 2);
  fill(p.data_v(), p.stride_v(), (w + 1) / 2, (h + 1) / 2);
}

void draw_packed(PackedI420& p, std::uint32_t index, std::uint32_t value) {
  const int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  // Strides equal plane widths: 641 by 361 gives a 641*361 luma plane and 321 by 181 chroma
  // planes.
  p.y.resize(static_cast<std::size_t>(p.width * p.height));
  p.u.resize(static_cast<std::size_t>(cw * ch));
  p.v.resize(static_cast<std::size_t>(cw * ch));
  draw(p.width, p.height, p.y.data(), p.width, p.u.data(), cw, p.v.data(), cw, index, value);
}

media::AudioChunk tone_chunk(double hz, std::uint64_t& phase, double amplitude) {
  media::AudioChunk chunk;
  chunk.samples.resize(960);
  // 480 frames per channel is 10 ms at 48 kHz, interleaved left then right with the same sample;
  // `phase` advances by 480 per chunk.
  for (int i = 0; i < 480; ++i) {
    const double t = static_cast<double>(phase++) / 48000.0;
    const auto s = static_cast<std::int16_t>(std::sin(2 * M_PI * hz * t) * amplitude * 32767);
    chunk.samples[2 * i] = s;
    chunk.samples[2 * i + 1] = s;
  }
  return chunk;
}

}  // namespace vorlune::livekit::testing
