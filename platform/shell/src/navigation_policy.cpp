/*
 * Sorts each requested address into load, open outside, or refuse. Own-origin pages and
 * "about:srcdoc" load. A link click to http, https or mailto, with the scheme compared
 * case-insensitively, opens outside. Everything else is refused, including web addresses that do
 * not come from a link click.
 */
#include "navigation_policy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "page_scripts.hpp"

namespace vorlune::shell {
namespace {

std::string lowered_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

bool is_own_page(std::string_view uri) {
  if (!uri.starts_with(own_origin)) return false;
  std::string_view rest = uri.substr(own_origin.size());
  // The origin must end here, so the origin followed by ":8080" or by more host name does not
  // count as ours.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict judge_navigation(std::string_view uri, bool link_click) {
  if (is_own_page(uri)) return NavigationVerdict::load;
  if (uri == "about:srcdoc") return NavigationVerdict::load;
  const std::string scheme = lowered_scheme(uri);
  if (link_click && (scheme == "https" || scheme == "http" || scheme == "mailto")) return NavigationVerdict::open_outside;
  return NavigationVerdict::refuse;
}

}  // namespace vorlune::shell
