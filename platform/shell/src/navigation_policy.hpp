#pragma once
// Which addresses a window may show. The windows have no address bar: they only ever show the
// application's own pages, and a link elsewhere belongs in the user's browser.

#include <string_view>

namespace vorlune::shell {

// Whether `uri` is a page of the application's own origin, compared exactly: scheme, host and
// no port or user part.
bool is_own_page(std::string_view uri);

enum class NavigationVerdict {
  load,          // one of our pages (or a frame's srcdoc document)
  open_outside,  // a clicked web or mail link: handed to the desktop's default handler
  refuse,
};

// `link_click`: the navigation comes from activating a link. WebKit does not say which frame a
// navigation is for, so "about:blank" is refused everywhere: in the top frame it would leave the
// window blank and without the bridge, and a subframe keeps the empty document it starts with.
// A frame's "about:srcdoc" carries nothing from outside and may load; should the top frame be
// sent there, the window goes back to its page (see the window's load handling).
NavigationVerdict judge_navigation(std::string_view uri, bool link_click);

}  // namespace vorlune::shell
