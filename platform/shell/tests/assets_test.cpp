/*
 * Checks how a request path becomes an asset lookup. `asset_candidates` lists the keys to try, in
 * order, and `resolve_asset` serves the first key the `AssetSource` has, typed by
 * `content_type_for` from that key. If every candidate misses, including the start document, the
 * result is a 404. Each source here is built from an in-memory map, so every case states exactly
 * which files exist.
 */
#include <gtest/gtest.h>

#include <map>

#include "asset_resolver.hpp"

namespace vorlune::shell {
namespace {

using Files = std::map<std::string, std::string>;

// Wraps a map of path to contents as an AssetSource. The shared table owns the map, and the
// captureless lookup gets it back as `const void*`, so it must cast to the same `Files` type. A
// missing key yields nullopt, which makes resolution move on to the next candidate.
AssetSource source_of(Files files) {
  AssetSource source;
  source.table = std::make_shared<Files>(std::move(files));
  source.lookup_asset = [](const void* table, std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    const auto& files = *static_cast<const Files*>(table);
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };
  return source;
}

// Asset bodies are bytes; turning them back into a string lets a test compare them with the map's
// contents.
std::string body(const ServedAsset& asset) { return std::string(asset.body.begin(), asset.body.end()); }

// The candidates are the path itself, then the path with `.html` appended, then with `/index.html`
// appended, then the start document. "/" and "" are taken as "/index.html", so they give only
// three tries and no separate fourth entry. Query, fragment and a trailing slash are cut before
// percent-decoding, so "/s/x/?a=1#f" tries "/s/x" first. A malformed escape leaves the path as it
// was.
TEST(AssetCandidates, FollowTheFallbackOrder) {
  EXPECT_EQ(asset_candidates("/broadcast/abc"),
            (std::vector<std::string>{"/broadcast/abc", "/broadcast/abc.html", "/broadcast/abc/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates("/"), (std::vector<std::string>{"/index.html", "/index.html.html", "/index.html/index.html"}));
  EXPECT_EQ(asset_candidates(""), asset_candidates("/"));
  EXPECT_EQ(asset_candidates("/s/x/?a=1#f").front(), "/s/x");
  EXPECT_EQ(asset_candidates("/_app/a%20b.js").front(), "/_app/a b.js");
  EXPECT_EQ(asset_candidates("/bad%zzescape%4").front(), "/bad%zzescape%4");
}

TEST(ResolveAsset, ServesByFallbackWithTheServedFilesType) {
  AssetSource source = source_of({
      {"/index.html", "<h1>home</h1>"},
      {"/200.html", "fallback"},
      {"/s/page.html", "page"},
      {"/dir/index.html", "dir"},
      {"/_app/immutable/entry/start.AbC-_123.js", "js"},
      {"/_app/version.json", "{}"},
  });
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  // The type follows the served key, not the request. "/dir/" resolves like "/dir". The lookup is
  // case-sensitive, so "/INDEX.HTML" misses and falls back. "/200.html" exists but is never
  // chosen: misses get "/index.html".
  const Case cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/s/page", "/s/page.html", "text/html; charset=utf-8"},
      {"/dir", "/dir/index.html", "text/html; charset=utf-8"},
      {"/dir/", "/dir/index.html", "text/html; charset=utf-8"},
      {"/_app/immutable/entry/start.AbC-_123.js", "/_app/immutable/entry/start.AbC-_123.js", "text/javascript; charset=utf-8"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      // Unknown paths get the start document, served as HTML whatever was asked for.
      {"/broadcast/slug-1", "/index.html", "text/html; charset=utf-8"},
      {"/_app/missing.js", "/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    ServedAsset asset = resolve_asset(source, c.request);
    EXPECT_EQ(asset.status, 200) << c.request;
    EXPECT_EQ(asset.key, c.key) << c.request;
    EXPECT_EQ(asset.content_type, c.type) << c.request;
  }
  // Status and key alone would not prove that the body comes from the served key; this checks the
  // bytes of "/s/page.html".
  EXPECT_EQ(body(resolve_asset(source, "/s/page")), "page");
}

TEST(ResolveAsset, NotFoundWhenEvenTheStartDocumentIsMissing) {
  // Only "/a.css" exists, so every candidate of "/b.css" misses, the start document included, and
  // the answer is a plain-text 404. A default AssetSource has no lookup at all and also gives 404.
  ServedAsset asset = resolve_asset(source_of({{"/a.css", "x"}}), "/b.css");
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(resolve_asset(AssetSource{}, "/").status, 404) << "a source without lookup serves nothing";
}

TEST(ContentType, KnowsTheWebBuildsFileTypes) {
  struct Case {
    const char* key;
    const char* type;
  };
  // The type comes from the extension after the last dot, compared without regard to case. A dot
  // in a directory name, as in "/dir.v1/noext", is no extension. Missing or unknown extensions get
  // application/octet-stream, and only text types carry a charset.
  const Case cases[] = {
      {"/a.css", "text/css; charset=utf-8"},   {"/robots.txt", "text/plain; charset=utf-8"},
      {"/f.woff", "font/woff"},                {"/f.woff2", "font/woff2"},
      {"/i.svg", "image/svg+xml"},             {"/i.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},        {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/UPPER.JS", "text/javascript; charset=utf-8"}, {"/noext", "application/octet-stream"},
      {"/dir.v1/noext", "application/octet-stream"},   {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace vorlune::shell
