/*
 * Scans URL bytes for forbidden ones and percent-encodes non-ASCII bytes.
 */
#include "vorlune/url_text.hpp"

namespace vorlune {

std::optional<std::size_t> first_unsafe_url_byte(std::string_view url) {
  for (std::size_t at = 0; at < url.size(); ++at) {
    const auto c = static_cast<unsigned char>(url[at]);
    // The <= 0x20 test covers every C0 control and the space together, so "a b" gives 1.
    if (c <= 0x20 || c == 0x7f) return at;
  }
  return std::nullopt;
}

std::string percent_encode_non_ascii(std::string_view text) {
  return percent_encode_unless(text, [](unsigned char c) { return c < 0x80; });
}

}  // namespace vorlune
