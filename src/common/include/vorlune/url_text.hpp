#pragma once
// The bytes a URL may hold as written. A control character (C0 or DEL) or a space has no place
// anywhere in one: a NUL cuts it short where C strings are read, CR LF break a request's head.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune {

// Where the first control character (0x00–0x1F, 0x7F) or space of `url` stands, if there is one.
std::optional<std::size_t> first_unsafe_url_byte(std::string_view url);

// The longest address the program sends a request to or connects to, in bytes: the length that
// browsers, proxies and servers all take, and far beyond any address of the web service or of
// LiveKit. A longer one is refused without being shown (an address of a megabyte would otherwise
// end in curl's "Out of memory" and fill the error with itself).
inline constexpr std::size_t kMaxUrlBytes = 2048;

// `text` with every byte that `keep` refuses written as "%XX" (upper-case hex).
template <class Keep>
std::string percent_encode_unless(std::string_view text, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `text` with every byte outside ASCII percent-encoded (UTF-8 is sent as its escaped bytes, as
// curl sends a path); everything else, "%" escapes included, is kept as it is.
std::string percent_encode_non_ascii(std::string_view text);

}  // namespace vorlune
