#pragma once
#include <string_view>

namespace vorlune::shell {

// Glob match over a whole label: `*` any run of characters, `?` one character,
// `[abc]`, `[a-z]` and `[!abc]` one character of (or not of) a set. Other characters match
// themselves. A pattern with an unterminated `[` matches nothing.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vorlune::shell
