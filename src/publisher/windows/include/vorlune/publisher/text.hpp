#pragma once
// Strict text checks shared by the window list and source resolution.

#include <optional>
#include <string>
#include <string_view>

namespace vorlune::publisher {

// Nothing when `bytes` is well-formed UTF-8 (no overlong forms, no surrogate code points, nothing
// above U+10FFFF); otherwise the decoder's message.
std::optional<std::string> utf8_error(std::string_view bytes);

// True when the text has only Unicode White_Space characters (or none).
bool is_blank(std::string_view utf8);

// The full default lower-case mapping, no locale tailoring, Final_Sigma applied.
std::string to_lower_full(std::string_view utf8);

// The bytes before the first zero byte.
std::string_view up_to_nul(std::string_view bytes);

}  // namespace vorlune::publisher
