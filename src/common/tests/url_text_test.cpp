/*
 * Tests vorlune::first_unsafe_url_byte, which gives the index of the first control byte, space or
 * DEL in a URL, and nullopt when there is none. Percent escapes, bytes above 0x7f and the empty
 * string pass.
 */
#include "vorlune/url_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(UrlText, EveryControlCharacterAndSpaceIsFoundWhereItStands) {
  std::string unsafe;
  for (int c = 0; c < 0x20; ++c) unsafe += static_cast<char>(c);
  unsafe += ' ';
  unsafe += '\x7f';
  for (char c : unsafe) {
    for (const std::string& around : {"ws://127.0.0.1:7880"s, "https://example.com/a?b#c"s}) {
      // Positions 0, 5 and the end put the unsafe byte at the start, inside and after the URL.
      for (std::size_t at : {std::size_t{0}, std::size_t{5}, around.size()}) {
        const std::string url = around.substr(0, at) + c + around.substr(at);
        EXPECT_EQ(vorlune::first_unsafe_url_byte(url), at) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
      }
    }
  }
  EXPECT_EQ(vorlune::first_unsafe_url_byte("ws://127.0.0.1\0\r\nX-Injected: yes\r\nX-Other: z:9002"s), 14u);
}

TEST(UrlText, PrintableAsciiEscapesAndOtherBytesPass) {
  for (const std::string url : {"ws://127.0.0.1:7880"s, "wss://live.example.com/p%20q?x=%0D%0A#~"s, ""s,
                                "http://[::1]:8787/api/streams/a-b_c.d~"s, "https://ex.example/\x80\xff"s})
    EXPECT_EQ(vorlune::first_unsafe_url_byte(url), std::nullopt) << url;
}

}  // namespace
