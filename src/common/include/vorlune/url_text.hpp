#pragma once
// The bytes a URL may hold as written. A control character (C0 or DEL) or a space has no place
// anywhere in one: a NUL cuts it short where C strings are read, CR LF break a request's head.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorlune {

// Where the first control character (0x00–0x1F, 0x7F) or space of `url` stands, if there is one.
std::optional<std::size_t> first_unsafe_url_byte(std::string_view url);

}  // namespace vorlune
