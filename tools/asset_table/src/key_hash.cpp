/*
 * Computes SipHash-1-3 in its 128-bit output form and splits the result into the three 32-bit
 * words the asset table uses, so the generator and the lookup hash keys identically.
 */
#include "vorlune/asset_table/key_hash.hpp"

#include <bit>
#include <cstring>

namespace vorlune::asset_table {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round (SipHash-1-3)
    v0 ^= m;
  }
  void finalize_rounds() { round(); round(); round(); }
};

// Reads eight bytes as little-endian whatever the host byte order, so hashes match across
// machines.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // 128-bit output form

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(bytes + i));

  // Final word: input length modulo 256 in the top byte, leftover bytes below it; a 10-byte key
  // has full = 8, bytes 8 and 9 in the low two bytes, and 10 at the top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i)
    last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - full));
  s.compress(last);

  s.v2 ^= 0xee;
  s.finalize_rounds();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.finalize_rounds();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

KeyHashes hash_key(std::uint64_t key, std::string_view text) {
  const SipHash128 h = siphash13_128(0, key, text);
  // g is the high half of h1, m1 its low half, m2 the low half of h2.
  return KeyHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

}  // namespace vorlune::asset_table
