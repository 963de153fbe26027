/*
 * Checks hex encoding: each byte becomes two lowercase digits, including a leading zero, so
 * random_hex(n) gives 2n digits. Twenty 32-byte draws must all differ, and zero bytes give an
 * empty string.
 */
#include "secure_random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

TEST(BytesToHex, LowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(bytes_to_hex(bytes), "000fa0ff");
  EXPECT_EQ(bytes_to_hex({}), "");
}

TEST(RandomHex, TwoLowercaseDigitsPerByteAndNeverTheSame) {
  const std::regex hex64("[0-9a-f]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string secret = random_hex(32);
    EXPECT_TRUE(std::regex_match(secret, hex64)) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace mossgrove
