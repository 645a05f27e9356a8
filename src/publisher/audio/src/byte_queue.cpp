/*
 * Holds bytes in one vector read from an offset, so taking a chunk copies it and moves the offset;
 * the spent front is dropped when everything is taken or once it reaches 64 KiB.
 */
#include <algorithm>

#include "vorlune/publisher/audio_capture.hpp"

namespace vorlune::publisher {

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::take_front(std::size_t count, std::vector<std::uint8_t>& out) {
  count = std::min(count, size());
  const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
  out.assign(first, first + static_cast<std::ptrdiff_t>(count));
  head_ += count;
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ >= 64 * 1024) {  // keep the consumed front from growing without bound
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::vector<std::int16_t> bytes_to_samples(std::span<const std::uint8_t> bytes,
                                           std::size_t chunk_size) {
  std::vector<std::int16_t> samples;
  if (chunk_size < 2) return samples;
  samples.reserve(bytes.size() / chunk_size);
  // The bound `at + chunk_size <= size` keeps a partial tail out: 7 bytes in chunks of 3 give
  // samples from bytes 0 and 3 only.
  for (std::size_t at = 0; at + chunk_size <= bytes.size(); at += chunk_size)
    samples.push_back(static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)));
  return samples;
}

}  // namespace vorlune::publisher
