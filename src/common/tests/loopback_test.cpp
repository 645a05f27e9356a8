/*
 * Checks vorlune::is_loopback_host against literal loopback addresses and the name localhost in
 * any letter case. It must reject look-alike names, shortened or numeric encodings, trailing dots
 * or spaces, IPv4-mapped forms, unclosed brackets and hosts with an embedded NUL.
 */
#include "vorlune/loopback.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Loopback, OnlyLoopbackAddressesAndExactlyLocalhostCount) {
  for (const char* host : {"127.0.0.1", "127.255.3.4", "::1", "[::1]", "0:0:0:0:0:0:0:1", "localhost", "LocalHost"})
    EXPECT_TRUE(vorlune::is_loopback_host(host)) << host;
  // Each of these differs from an accepted host by a suffix, a prefix, an encoding or a bracket,
  // so only a match on the whole string passes.
  for (const char* host : {"127.attacker.example", "127.0.0.1.attacker.example", "127.1", "localhost.attacker.example",
                           "attacker-localhost", "128.0.0.1", "10.0.0.1", "::2", "::ffff:127.0.0.1", "", "[::1",
                           "127.0.0.1 ", "0x7f000001", "2130706433", "localhost.", "127.0.0.1.", "[::ffff:127.0.0.1]", "0.0.0.0"})
    EXPECT_FALSE(vorlune::is_loopback_host(host)) << host;
  // The whole host counts, not only what stands before a NUL.
  for (const std::string host : {"127.0.0.1\0"s, "127.0.0.1\0.attacker.example"s, "localhost\0"s, "::1\0x"s, "[::1\0]"s})
    EXPECT_FALSE(vorlune::is_loopback_host(host)) << host.size() << " bytes";
}

}  // namespace
