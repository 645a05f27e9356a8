/*
 * Table test of judge_navigation. From a URI and whether the load came from a clicked link, it
 * decides whether the window loads the URI, refuses it, or hands it to the desktop to open
 * outside.
 */
#include "navigation_policy.hpp"

#include <gtest/gtest.h>

namespace vorlune::shell {
namespace {

TEST(ShellNavigation, OnlyTheOwnOriginLoadsAndOnlyClickedWebLinksGoOutside) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool link;
    V verdict;
  };
  const Case cases[] = {
      {"vorlune://localhost/index.html", false, V::load},
      {"vorlune://localhost", false, V::load},
      {"vorlune://localhost?x=1", true, V::load},
      {"about:srcdoc", false, V::load},
      {"about:blank", false, V::refuse},
      {"about:blank", true, V::refuse},
      {"about:blank#x", false, V::refuse},
      {"ABOUT:BLANK", false, V::refuse},
      {"about:srcdoc#x", false, V::refuse},
      {"about:config", true, V::refuse},
      {"vorlune://localhost.attacker.example/", false, V::refuse},
      {"vorlune://localhost:8080/", false, V::refuse},
      {"vorlune://localhost@attacker.example/", false, V::refuse},
      {"vorlune://other/index.html", true, V::refuse},
      {"http://127.0.0.1:8787/", false, V::refuse},
      {"https://example.com/", false, V::refuse},
      {"https://example.com/", true, V::open_outside},
      {"HTTP://example.com/", true, V::open_outside},
      {"mailto:someone@example.com", true, V::open_outside},
      {"file:///etc/passwd", true, V::refuse},
      {"javascript:alert(1)", true, V::refuse},
      {"data:text/html,<p>x</p>", true, V::refuse},
      {"smb://host/share", true, V::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.uri, c.link), c.verdict) << c.uri << " link=" << c.link;
}

}  // namespace
}  // namespace vorlune::shell
