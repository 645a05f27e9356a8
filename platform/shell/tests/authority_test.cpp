/*
 * Checks the two parts of command authorisation. `glob_match` is what window labels and URLs are
 * matched with. `CommandAuthority::permits` looks a command up in an `AllowedCommandTable` and
 * weighs the window label, the page kind and, for remote pages, the URL. A denied entry overrides
 * any grant. A missing built-in name such as "plugin:window|set_title" is refused, while app
 * command names pass from local pages unless the table gates them.
 */
#include <gtest/gtest.h>

#include "glob.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {
namespace {

// A pattern must cover the whole text. `*` takes any run, including none. `?` takes exactly one
// character. Brackets take one character of a set, with `!` negating it and `-` giving a range.
// Matching is case-sensitive, the unclosed "[main" does not match "main", and an empty pattern
// matches only empty text. For "a*b*c" against "aXbYbZc", the last `*` must reach past the middle
// "b".
TEST(GlobMatch, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "main2", false},   {"main", "mai", false},
      {"main", "Main", false},     {"*", "", true},            {"*", "anything", true},
      {"m*", "main", true},        {"*n", "main", true},       {"m*n", "mn", true},
      {"m*n", "mainx", false},     {"?ain", "main", true},     {"?ain", "ain", false},
      {"[mn]ain", "nain", true},   {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},     {"w*-*", "win-2", true},    {"[main", "main", false},
      {"a*b*c", "aXbYbZc", true},  {"a*b*c", "aXbYbZ", false}, {"", "", true},
      {"", "main", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// Grants here differ only in window patterns and page kind; the kind defaults to local, so most
// cases give only the windows.
CommandGrant grant_for(std::vector<std::string> windows, PageKind page = PageKind::local) {
  CommandGrant grant;
  grant.windows = std::move(windows);
  grant.page = page;
  return grant;
}

// A grant applies only when the window label matches one of its patterns and the page kind is the
// same. Command names match exactly, so "plugin:window|Close" is refused.
TEST(CommandAuthority, BuiltinCommandNeedsMatchingWindowAndPageKind) {
  AllowedCommandTable table;
  table.allowed["plugin:window|close"] = {grant_for({"main"})};
  table.allowed["plugin:event|listen"] = {grant_for({"w-*"})};
  CommandAuthority authority({}, table);

  EXPECT_TRUE(authority.permits("plugin:window|close", "main", PageKind::local));
  EXPECT_FALSE(authority.permits("plugin:window|close", "main", PageKind::remote));
  EXPECT_FALSE(authority.permits("plugin:window|close", "other", PageKind::local));
  EXPECT_FALSE(authority.permits("plugin:window|set_title", "main", PageKind::local));
  EXPECT_FALSE(authority.permits("plugin:window|Close", "main", PageKind::local));
  EXPECT_TRUE(authority.permits("plugin:event|listen", "w-2", PageKind::local));
  EXPECT_FALSE(authority.permits("plugin:event|listen", "main", PageKind::local));
}

// The "*" grant covers every window, yet "main" is refused because it also matches the denied
// entry; other labels such as "side" still pass.
TEST(CommandAuthority, DeniedEntryWinsOverGrant) {
  AllowedCommandTable table;
  table.allowed["plugin:window|close"] = {grant_for({"*"})};
  table.denied["plugin:window|close"] = {grant_for({"main"})};
  CommandAuthority authority({}, table);
  EXPECT_FALSE(authority.permits("plugin:window|close", "main", PageKind::local));
  EXPECT_TRUE(authority.permits("plugin:window|close", "side", PageKind::local));
}

// Without gating, an app command like "start_stream" passes from any local window whatever the
// table holds, and never passes from a remote page. Once `app_commands_gated` is set, app commands
// need a grant as built-in ones do, so "start_stream", which has none, is refused.
TEST(CommandAuthority, AppCommandsPassOnlyFromLocalPagesUnlessGated) {
  AllowedCommandTable table;
  table.allowed["plugin:window|close"] = {grant_for({"main"})};
  CommandAuthority open({}, table);
  EXPECT_TRUE(open.permits("start_stream", "main", PageKind::local));
  EXPECT_TRUE(open.permits("start_stream", "any-window", PageKind::local));
  EXPECT_FALSE(open.permits("start_stream", "main", PageKind::remote));

  table.app_commands_gated = true;
  table.allowed["list_windows"] = {grant_for({"main"})};
  CommandAuthority gated({}, table);
  EXPECT_TRUE(gated.permits("list_windows", "main", PageKind::local));
  EXPECT_FALSE(gated.permits("start_stream", "main", PageKind::local));
}

TEST(CommandAuthority, RemoteGrantWithUrlPatternNeedsMatchingUrl) {
  AllowedCommandTable table;
  CommandGrant grant = grant_for({"main"}, PageKind::remote);
  grant.remote_url_pattern = "https://example.test/*";
  table.allowed["plugin:event|listen"] = {grant};
  CommandAuthority authority({}, table);
  EXPECT_TRUE(authority.permits("plugin:event|listen", "main", PageKind::remote, "https://example.test/a"));
  EXPECT_FALSE(authority.permits("plugin:event|listen", "main", PageKind::remote, "http://example.test/a"));
  EXPECT_FALSE(authority.permits("plugin:event|listen", "main", PageKind::remote));
  EXPECT_FALSE(authority.permits("plugin:event|listen", "main", PageKind::local));
}

}  // namespace
}  // namespace vorlune::shell
