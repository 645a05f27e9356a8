/*
 * Pins hash_key and displaced_slot to one worked example with fixed outputs.
 */
#include "vorlune/asset_table/key_hash.hpp"

#include <gtest/gtest.h>

namespace vorlune::asset_table {
namespace {

TEST(AssetKeyHash, WorkedExampleOfIndexHtml) {
  const KeyHashes h = hash_key(0x3a55cde48e4e284eULL, "/index.html");
  EXPECT_EQ(h.g, 257850100u);
  EXPECT_EQ(h.m1, 363889212u);
  EXPECT_EQ(h.m2, 3398121393u);
  EXPECT_EQ(h.g % 19, 17u);
  // 86 + 363889212 * 5 + 3398121393 wraps to 922600243 at 2^32.
  EXPECT_EQ(std::uint32_t{86} + h.m1 * 5u + h.m2, 922600243u);
  // 922600243 mod 94 is 19, since 94 × 9814896 = 922600224.
  EXPECT_EQ(displaced_slot(h, 5, 86, 94), 19u);
}

}  // namespace
}  // namespace vorlune::asset_table
