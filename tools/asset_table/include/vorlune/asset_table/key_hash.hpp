#pragma once
// The hashing rule of the embedded asset table, shared by the generator and the run-time lookup so
// that the two can never disagree: SipHash-1-3 with 128-bit output over the key's bytes.

#include <cstdint>
#include <string_view>

namespace vorlune::asset_table {

struct SipHash128 {
  std::uint64_t h1 = 0, h2 = 0;
};

// SipHash-1-3, 128-bit output form, keys k0 and k1, over exactly `data` (nothing appended).
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The three 32-bit words a table lookup uses: g picks the bucket, m1 and m2 place the key.
struct KeyHashes {
  std::uint32_t g = 0, m1 = 0, m2 = 0;
};

// Hashes a table key under the table's 64-bit `key` (first SipHash key word 0, second `key`).
KeyHashes hash_key(std::uint64_t key, std::string_view text);

// The slot of a key in a table of `entries` slots, given its bucket's displacement pair (a, b);
// the sum wraps at 2^32 before the modulo.
inline std::uint32_t displaced_slot(const KeyHashes& h, std::uint32_t a, std::uint32_t b,
                                    std::uint32_t entries) {
  return (b + h.m1 * a + h.m2) % entries;
}

}  // namespace vorlune::asset_table
