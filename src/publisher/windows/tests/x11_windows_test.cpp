// The window list and source resolution on a real X display with a window manager, over windows
// the test creates itself.

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <algorithm>
#include <set>

#include "vorlune/publisher/capture_source.hpp"
#include "vorlune/publisher/window_list.hpp"
#include "private_xvfb.hpp"
#include "x11_test_display.hpp"

namespace vorlune::publisher {
namespace {

using x11::testing::TestDisplay;

// Each test gets its own test display, on which it creates windows, and a separately opened window
// system, through which it lists and resolves them; the list and the resolver see only what that
// system reports.
class X11Windows : public ::testing::Test {
 protected:
  // Without a display the test is skipped or failed with the reason from why_none, before any
  // window system is opened.
  void SetUp() override {
    display_ = TestDisplay::open();
    if (!display_) VORLUNE_SKIP_OR_FAIL() << x11::testing::TestDisplay::why_none();
    auto system = x11::open_window_system();
    ASSERT_TRUE(system.ok()) << system.error().full_text();
    system_ = std::move(system).value();
  }

  // readlink does not terminate the path, so only its n bytes are used;
  // "/usr/bin/x11_windows_test" gives "x11_windows_test". On failure the path is empty, rfind
  // gives npos, npos + 1 wraps to 0, and the name is empty. Every window the test creates is
  // expected to carry this name.
  std::string own_process_name() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(p.rfind('/') + 1);
  }

  std::unique_ptr<TestDisplay> display_;
  std::unique_ptr<x11::WindowSystem> system_;
};

// Each kind of window the list must leave out is created next to titled ones that it must keep,
// and only the test's own windows are compared afterwards.
TEST_F(X11Windows, ListsExactlyTheCapturableWindowsInTitleOrder) {
  if (!display_->has_window_manager()) VORLUNE_SKIP_OR_FAIL() << "no window manager on DISPLAY: minimising needs one";
  auto& d = *display_;
  std::vector<Window> ours;
  // Every window made is recorded in ours, whether or not it is mapped, so that the filter below
  // keeps exactly the test's windows.
  auto make = [&](TestDisplay::Options o, bool map = true) {
    Window w = d.create(o);
    ours.push_back(w);
    if (map) EXPECT_TRUE(d.map(w, !o.override_redirect)) << "window did not appear";
    return w;
  };
  const Window zeta = make({.utf8_title = "Zeta normal"});
  make({.utf8_title = "utility", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  make({.utf8_title = "toolbar", .type = "_NET_WM_WINDOW_TYPE_TOOLBAR"});
  make({.utf8_title = "dock", .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  make({.utf8_title = "popup", .override_redirect = true});
  const Window minimised = make({.utf8_title = "minimised"});
  ASSERT_TRUE(d.iconify(minimised));
  make({.utf8_title = "never mapped"}, false);
  // The child is created under zeta and mapped directly rather than through make, since it is not
  // a top-level window.
  const Window child = d.create({.utf8_title = "child", .parent = zeta});
  XMapWindow(d.get(), child);
  ours.push_back(child);
  make({});  // untitled
  make({.utf8_title = " \t\xC2\xA0\xE3\x80\x80"});
  const Window leading = make({.utf8_title = "  leading"});
  const Window notes_lower = make({.utf8_title = "notes"});
  const Window notes_upper = make({.utf8_title = "NOTES"});
  const Window accented = make({.utf8_title = "\xC3\x81rvore"});
  const Window terminal = make({.utf8_title = "Terminal"});
  const Window term = make({.utf8_title = "Term"});
  const Window latin1 = make({.latin1_title = std::string("Caf\xE9 latin1")});
  // The claimed pid is far above any real one; the expected entry below still names this process.
  const Window no_process = make({.utf8_title = "pid unknown", .pid = 2000000000ul});
  const Window own = make({.utf8_title = "Vorlune"});

  // The own window's id is passed, so "Vorlune" must be missing from the result.
  auto list = list_windows(*system_, static_cast<x11::WindowId>(own));
  ASSERT_TRUE(list.ok()) << list.error().full_text();
  // Other programs may have windows on a shared display: keep ours.
  const std::set<x11::WindowId> mine(ours.begin(), ours.end());
  // Filtering happens after listing, so the order of what remains is the list's own order.
  std::erase_if(*list, [&](const WindowInfo& w) { return !mine.contains(w.id); });

  const std::string me = own_process_name();
  auto entry = [](Window w, std::string t, std::string p) { return WindowInfo{static_cast<std::int64_t>(w), t, p}; };
  // The order follows window_title_less: the leading space (0x20) sorts before every letter,
  // "Term" comes before "Terminal" as its prefix, and "Árvore" comes last because its first byte
  // 0xC3 is above every ASCII letter. "notes" and "NOTES" are equal once lower-cased and stay in
  // the order they were created. The Latin-1 é comes back as UTF-8.
  const std::vector<WindowInfo> expected = {
      entry(leading, "  leading", me),
      entry(latin1, "Caf\xC3\xA9 latin1", me),
      entry(minimised, "minimised", me),  // still the user's window: listed and capturable
      entry(notes_lower, "notes", me),
      entry(notes_upper, "NOTES", me),
      // The X server knows the client behind the claimed pid.
      entry(no_process, "pid unknown", me),
      entry(term, "Term", me),
      entry(terminal, "Terminal", me),
      entry(zeta, "Zeta normal", me),
      entry(accented, "\xC3\x81rvore", me),
  };
  // Comparing the JSON texts shows every field of both lists when they differ.
  EXPECT_EQ(window_list_json(*list), window_list_json(expected));
}

// The size is the window's own area, as its capture takes it: the window manager's frame (a title
// bar under openbox) is left out.
TEST_F(X11Windows, ResolvesAWindowToItsOwnAreaWithoutTheFrameAndItsOwner) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "resolve me", .width = 401, .height = 1});
  ASSERT_TRUE(d.map(w));
  // _NET_FRAME_EXTENTS is left, right, top, bottom, so a top extent above zero proves that a frame
  // exists. The expected size then shows that the frame is left out.
  if (d.has_window_manager()) {
    const auto extents = d.cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_GT(extents[2], 0u) << "expected a title bar from the window manager";
  }

  auto source = resolve_capture_source(*system_, static_cast<std::int64_t>(w));
  ASSERT_TRUE(source.ok()) << source.error().full_text();
  EXPECT_EQ(source->kind, CaptureKind::window);
  EXPECT_EQ(source->handle, static_cast<std::int64_t>(w));
  EXPECT_EQ(source->width, 401u);
  EXPECT_EQ(source->height, 2u);  // 1 raised to 2
  EXPECT_EQ(source->pid, static_cast<std::uint32_t>(getpid()));

  // The rect's origin must equal the window's own (0, 0) translated to root coordinates, which
  // lies inside any frame.
  const auto rect = system_->window_rect(static_cast<std::int64_t>(w));
  ASSERT_TRUE(rect.ok());
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d.get(), w, d.root(), 0, 0, &x, &y, &child);
  EXPECT_EQ(rect->left, x);
  EXPECT_EQ(rect->top, y);
}

// Id 0, a destroyed window, a never-mapped one, a child and a utility window all give the same
// window_gone_message, while an absent id gives the monitor.
TEST_F(X11Windows, ClosedHiddenChildOrToolWindowIsRefusedNeverTheMonitor) {
  auto& d = *display_;
  const Window closed = d.create({.utf8_title = "closed"});
  ASSERT_TRUE(d.map(closed));
  d.destroy(closed);
  const Window hidden = d.create({.utf8_title = "hidden"});
  const Window parent = d.create({.utf8_title = "parent"});
  ASSERT_TRUE(d.map(parent));
  const Window child = d.create({.utf8_title = "child", .parent = parent});
  XMapWindow(d.get(), child);
  const Window tool = d.create({.utf8_title = "tool", .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  ASSERT_TRUE(d.map(tool));

  // The id is streamed with each assertion so that a failure names which case broke.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t(closed), std::int64_t(hidden), std::int64_t(child), std::int64_t(tool)}) {
    auto source = resolve_capture_source(*system_, id);
    ASSERT_FALSE(source.ok()) << id;
    EXPECT_EQ(source.error().message(), window_gone_message) << id;
  }

  // The primary monitor must exist for the absent id to resolve to it.
  const auto monitor = system_->primary_monitor();
  ASSERT_TRUE(monitor.has_value()) << "the display has no active RandR output";
  XWindowAttributes root{};
  XGetWindowAttributes(d.get(), d.root(), &root);
  auto screen = resolve_capture_source(*system_, std::nullopt);
  ASSERT_TRUE(screen.ok()) << screen.error().full_text();
  EXPECT_EQ(screen->kind, CaptureKind::monitor);
  EXPECT_EQ(screen->handle, *monitor);
  // A single-monitor display: the mode is the whole screen.
  EXPECT_EQ(screen->width, static_cast<std::uint32_t>(root.width));
  EXPECT_EQ(screen->height, static_cast<std::uint32_t>(root.height));
  // A monitor source has no owning process, so its pid is 0.
  EXPECT_EQ(screen->pid, 0u);
}

// Iconifying needs a window manager; a minimised window still resolves as a window owned by this
// process.
TEST_F(X11Windows, MinimisedWindowResolvesToItselfAndItsProgram) {
  if (!display_->has_window_manager()) VORLUNE_SKIP_OR_FAIL() << "no window manager on DISPLAY: minimising needs one";
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "minimised source", .width = 320, .height = 200});
  ASSERT_TRUE(d.map(w));
  ASSERT_TRUE(d.iconify(w));
  auto source = resolve_capture_source(*system_, static_cast<std::int64_t>(w));
  ASSERT_TRUE(source.ok()) << source.error().full_text();
  EXPECT_EQ(source->kind, CaptureKind::window);
  EXPECT_EQ(source->handle, static_cast<std::int64_t>(w));
  EXPECT_EQ(source->pid, static_cast<std::uint32_t>(getpid()));
}

// Whatever pid the window claims (1, one above any real pid, or the parent's), owner_pid must
// report this process.
TEST_F(X11Windows, OwnerIsTheServersRecordOfTheClientNotTheClaimedPid) {
  auto& d = *display_;
  // The window claims to belong to pid 1 (every program) and then to another program.
  for (unsigned long claimed : {1ul, 2000000000ul, static_cast<unsigned long>(getppid())}) {
    const Window w = d.create({.utf8_title = "claims a pid", .pid = claimed});
    ASSERT_TRUE(d.map(w));
    EXPECT_EQ(system_->owner_pid(static_cast<x11::WindowId>(w)), static_cast<std::uint32_t>(getpid())) << claimed;
  }
}

// Only the id leaves the own window out: the second listing, with no own id, must contain it.
TEST_F(X11Windows, EmptyListOrOnlyTheOwnWindowGivesNoneOfOurs) {
  auto& d = *display_;
  const Window own = d.create({.utf8_title = "Vorlune"});
  ASSERT_TRUE(d.map(own));
  auto list = list_windows(*system_, static_cast<x11::WindowId>(own));
  ASSERT_TRUE(list.ok());
  for (const auto& w : *list) EXPECT_NE(w.id, static_cast<std::int64_t>(own));
  // Without the own id the same window is listed: the test, not the title, leaves it out.
  auto all = list_windows(*system_, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const WindowInfo& w) { return w.id == static_cast<std::int64_t>(own); }));
}


// Without a window manager there is no client list: the root's children, bottom to top, stand in.
TEST(X11WindowsWithoutWindowManager, ListsTheRootsMappedChildren) {
  using x11::testing::PrivateXvfb;
  // A private Xvfb runs with no window manager, so the fallback listing is what gets exercised.
  if (!PrivateXvfb::available()) VORLUNE_SKIP_OR_FAIL() << "Xvfb is not installed: cannot start a private X server";
  auto server = PrivateXvfb::start("640x480x24");
  ASSERT_TRUE(server) << "the private X server did not start";
  Display* d = XOpenDisplay(server->name().c_str());
  ASSERT_NE(d, nullptr);
  // Windows are created with raw Xlib calls here, since the fixture's display is not used;
  // override_redirect is set through the attribute mask.
  auto make = [&](const char* title, Window parent, bool override_redirect, bool map) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect;
    const Window w = XCreateWindow(d, parent, 0, 0, 50, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect, &attrs);
    XStoreName(d, w, title);
    if (map) XMapWindow(d, w);
    return w;
  };
  // Of these only "aa top" and "zz bottom" are expected: the child is not a child of the root, the
  // popup is override-redirect, and "unmapped" is never mapped. Title order puts the topmost
  // window first.
  const Window bottom = make("zz bottom", DefaultRootWindow(d), false, true);
  make("child", bottom, false, true);
  make("popup", DefaultRootWindow(d), true, true);
  make("unmapped", DefaultRootWindow(d), false, false);
  const Window top = make("aa top", DefaultRootWindow(d), false, true);
  // The sync makes every window exist on the server before the window system's own connection
  // enumerates.
  XSync(d, False);

  auto system = x11::open_window_system(server->name().c_str());
  ASSERT_TRUE(system.ok()) << system.error().full_text();
  auto list = list_windows(**system, std::nullopt);
  ASSERT_TRUE(list.ok()) << list.error().full_text();
  // No _NET_WM_PID and X-Resource gives the creator's pid: this test process.
  const std::string me = [] {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(p.rfind('/') + 1);
  }();
  EXPECT_EQ(window_list_json(*list),
            window_list_json({{static_cast<std::int64_t>(top), "aa top", me}, {static_cast<std::int64_t>(bottom), "zz bottom", me}}));

  auto monitor = resolve_capture_source(**system, std::nullopt);
  ASSERT_TRUE(monitor.ok()) << monitor.error().full_text();
  // With no window manager, the monitor takes the size of the Xvfb screen, 640x480.
  EXPECT_EQ(monitor->width, 640u);
  EXPECT_EQ(monitor->height, 480u);
  // The window system is released before the test's own connection to the private server closes.
  system->reset();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace vorlune::publisher
