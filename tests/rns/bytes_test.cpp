/*
 * Checks hex conversion both ways: lowercase and bracketed output, uppercase input accepted, and
 * odd-length or non-hex input rejected with std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "rns/bytes.h"

TEST(Bytes, HexRoundTripAndRejects) {
  RNS::Bytes data{0x00, 0x7e, 0xff, 0x10};
  EXPECT_EQ(RNS::hexrep(data), "007eff10");
  EXPECT_EQ(RNS::prettyhexrep(data), "<007eff10>");
  EXPECT_EQ(RNS::from_hex("007EFF10"), data);
  EXPECT_TRUE(RNS::from_hex("").empty());
  for (const char* bad : {"0", "0g", "zz", "12 3"}) {
    EXPECT_THROW(RNS::from_hex(bad), std::invalid_argument) << bad;
  }
}
