#pragma once
// The message that the page's script bridge posts for one call.

#include <string>
#include <string_view>

#include "vorlune/error.hpp"

namespace vorlune::shell {

struct PageCall {
  std::string token;   // the per-process secret the bridge was injected with
  std::string origin;  // the calling frame's origin, taken before the page's scripts ran
  bool top = false;    // whether the calling frame is the top-level document
  std::string command;
  std::string payload;  // JSON text, or the raw bytes
  bool payload_is_json = true;
};

// Reads {"token","origin","top","cmd","kind":"json"|"raw","payload"}; "raw" payloads are Base64.
// A "json" payload must itself be valid JSON text.
Result<PageCall> parse_page_call(std::string_view text);

}  // namespace vorlune::shell
