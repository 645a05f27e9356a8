/*
 * Maps a request path to a stored asset and builds the response. asset_candidates strips any query
 * or fragment, percent-decodes and trims the path, then lists fallback keys. resolve_asset tries
 * those keys in order through the source's lookup callback and returns the first hit, with a
 * content type that content_type_for picks from the file extension. If no key matches, or the
 * source has no callback, it answers 404 with a plain-text body.
 */
#include "asset_resolver.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vorlune::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid escapes are kept as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the '%', so a "%4" at the very end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, which is '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string_view path = request_path;
  // The cut comes before decoding, so an encoded "%3F" survives into the key as a literal '?'.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  std::string decoded = percent_decode(path);
  std::size_t begin = decoded.find_first_not_of('/');
  std::size_t end = decoded.find_last_not_of('/');
  // An empty or all-slash path leaves begin at npos and falls back to "index.html". For example,
  // "/docs/" trims to "docs" and yields "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html".
  std::string trimmed = begin == std::string::npos ? std::string() : decoded.substr(begin, end - begin + 1);
  if (trimmed.empty()) trimmed = "index.html";
  std::vector<std::string> keys = {"/" + trimmed, "/" + trimmed + ".html", "/" + trimmed + "/index.html",
                                   "/index.html"};
  // Keep the order, drop repeats (a request for "index.html" tries that key once).
  std::vector<std::string> unique;
  for (auto& key : keys)
    if (std::find(unique.begin(), unique.end(), key) == unique.end()) unique.push_back(std::move(key));
  return unique;
}

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
  }};
  // Only the last path segment is read, so a dot in a directory name never sets the type. A name
  // with no dot, or with an unlisted extension, gets application/octet-stream.
  std::string_view name = key.substr(key.find_last_of('/') == std::string_view::npos ? 0 : key.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    // Lowercasing lets "LOGO.PNG" match the "png" entry.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : types)
      if (known == ext) return std::string(type);
  }
  return "application/octet-stream";
}

ServedAsset resolve_asset(const AssetSource& source, std::string_view request_path) {
  ServedAsset served;
  if (source.lookup_asset) {
    for (const auto& key : asset_candidates(request_path)) {
      // The source's table pointer is passed to each call. The first key that yields bytes wins,
      // and later candidates are not tried.
      if (auto bytes = source.lookup_asset(source.table.get(), key)) {
        served.key = key;
        served.content_type = content_type_for(key);
        served.body = std::move(*bytes);
        return served;
      }
    }
  }
  // This is reached when every candidate misses or no lookup callback is set; served.key stays at
  // its default.
  served.status = 404;
  served.content_type = "text/plain; charset=utf-8";
  const std::string_view text = "not found";
  served.body.assign(text.begin(), text.end());
  return served;
}

}  // namespace vorlune::shell
