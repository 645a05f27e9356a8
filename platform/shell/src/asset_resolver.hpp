#pragma once
// Turns a request path of the shell's URI scheme into the embedded file to serve.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {

struct ServedAsset {
  int status = 200;          // 200, or 404 when nothing, not even the fallback document, exists
  std::string key;           // the table key that was served ("/index.html")
  std::string content_type;  // full Content-Type value
  std::vector<std::uint8_t> body;
};

// The table keys tried for a request path, in order: as asked, with ".html", with "/index.html",
// and at last "/index.html". The path is percent-decoded; leading and trailing "/" are dropped
// and an empty path means "index.html".
std::vector<std::string> asset_candidates(std::string_view request_path);

// The Content-Type for a table key, from its extension.
std::string content_type_for(std::string_view key);

ServedAsset resolve_asset(const AssetSource& source, std::string_view request_path);

}  // namespace vorlune::shell
