/*
 * Exercises run_builtin against FakeTarget, which records each window action as a string, counts
 * maximized-state queries and keeps listeners in a real EventRegistry. Each call passes the
 * command name, the payload text, whether that payload is JSON, the label "main", a flag that
 * makes listen fail with a top-level-document error when it is false, and the target. A successful
 * window action answers the JSON text null, and listen answers an id. A failed reply holds a JSON
 * string, which error_text unpacks. The tests also check that a refused call leaves the actions
 * and the registry untouched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builtin_commands.hpp"
#include "event_registry.hpp"

namespace vorlune::shell {
namespace {

// Records what the commands asked of the windows.
class FakeTarget : public BuiltinTarget {
 public:
  // Only "main" exists, so any other label reaches the window-not-found refusal in
  // RefuseBadArgumentsWithoutActing.
  bool has_window(std::string_view label) const override { return label == "main"; }
  void minimize(std::string_view) override { actions.push_back("minimize"); }
  void close(std::string_view) override { actions.push_back("close"); }
  // Fails unless held is set, so DraggingWithoutAHeldButtonIsRefused can check that the target's
  // own error text reaches the reply.
  Result<void> start_dragging(std::string_view) override {
    if (!held) return Error("no mouse button is held");
    actions.push_back("drag");
    return {};
  }
  // Counts through a mutable field so that the toggle test can assert exactly one query, even when
  // no change follows.
  bool is_maximized(std::string_view) const override {
    ++queries;
    return maximized;
  }
  bool can_maximize(std::string_view) const override { return maximizable; }
  void set_maximized(std::string_view, bool value) override {
    maximized = value;
    actions.push_back(value ? "maximize" : "unmaximize");
  }
  // Forwards to the registry, so the returned id is the registry's, and the test can read handlers
  // back by event name.
  std::uint64_t listen(std::string_view, std::string event, std::uint64_t handler) override {
    return registry.add(std::move(event), handler);
  }
  void unlisten(std::string_view, std::uint64_t id) override { registry.remove(id); }

  std::vector<std::string> actions;
  // Defaults are a held button, a window that is not maximized and one that cannot be maximized;
  // each test flips only the one it needs.
  bool held = true, maximized = false, maximizable = false;
  mutable int queries = 0;
  EventRegistry registry;
};

// A failed reply holds a JSON string. Parsing throws if the text is not JSON, and get<std::string>
// throws if it holds another JSON type.
std::string error_text(const BuiltinReply& reply) { return nlohmann::json::parse(reply.json).get<std::string>(); }

TEST(BuiltinWindowCommands, ActOnTheLabelledWindow) {
  FakeTarget target;
  // All three commands take the same payload and answer the literal null. The expected action list
  // checks that each ran once, in call order.
  for (const char* command : {"plugin:window|minimize", "plugin:window|close", "plugin:window|start_dragging"}) {
    auto reply = run_builtin(command, R"({"label":"main"})", true, "main", true, target);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.json;
    EXPECT_EQ(reply.json, "null");
  }
  EXPECT_EQ(target.actions, (std::vector<std::string>{"minimize", "close", "drag"}));
}

TEST(BuiltinWindowCommands, ToggleMaximizeQueriesFirstAndLeavesAFixedWindowAlone) {
  FakeTarget target;
  auto reply = run_builtin("plugin:window|internal_toggle_maximize", R"({"label":"main"})", true, "main", true, target);
  EXPECT_TRUE(reply.ok);
  // With maximizable false, the command still reads the state once, then does nothing and reports
  // success.
  EXPECT_EQ(target.queries, 1);
  EXPECT_TRUE(target.actions.empty());

  // Once the window can be maximized, each toggle flips the state: false gives maximize, then true
  // gives unmaximize.
  target.maximizable = true;
  run_builtin("plugin:window|internal_toggle_maximize", R"({"label":"main"})", true, "main", true, target);
  run_builtin("plugin:window|internal_toggle_maximize", R"({"label":"main"})", true, "main", true, target);
  EXPECT_EQ(target.actions, (std::vector<std::string>{"maximize", "unmaximize"}));
}

TEST(BuiltinWindowCommands, RefuseBadArgumentsWithoutActing) {
  struct Case {
    const char* payload;
    bool is_json;
    const char* expected;
  };
  // A payload that is not an object, whether a JSON array or text that is not JSON, counts as a
  // missing label rather than a parse error. A label of the wrong type, null included, is an
  // invalid type.
  const Case cases[] = {
      {"{}", true, "missing required key label"},
      {R"({"label":5})", true, "invalid type"},
      {R"({"label":null})", true, "invalid type"},
      {"[\"main\"]", true, "missing required key label"},
      {"not json", false, "missing required key label"},
      {R"({"label":"other"})", true, "window not found: other"},
  };
  for (const auto& c : cases) {
    // A fresh target for each case, so actions left by an earlier case cannot hide one.
    FakeTarget target;
    auto reply = run_builtin("plugin:window|minimize", c.payload, c.is_json, "main", true, target);
    EXPECT_FALSE(reply.ok) << c.payload;
    EXPECT_NE(error_text(reply).find(c.expected), std::string::npos) << c.payload << " -> " << reply.json;
    EXPECT_TRUE(target.actions.empty()) << c.payload;
  }
}

TEST(BuiltinWindowCommands, DraggingWithoutAHeldButtonIsRefused) {
  FakeTarget target;
  target.held = false;
  auto reply = run_builtin("plugin:window|start_dragging", R"({"label":"main"})", true, "main", true, target);
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(error_text(reply).find("no mouse button"), std::string::npos);
}

TEST(BuiltinEventCommands, ListenAndUnlisten) {
  FakeTarget target;
  // listen answers the new listener id as JSON text, and that text is spliced directly into the
  // eventId field of the unlisten payload.
  auto listened = run_builtin("plugin:event|listen", R"({"event":"publisher://snapshot","handler":3})", true, "main",
                              true, target);
  ASSERT_TRUE(listened.ok) << listened.json;
  EXPECT_EQ(target.registry.handlers_for("publisher://snapshot"), (std::vector<std::uint64_t>{3}));
  auto unlistened = run_builtin("plugin:event|unlisten", R"({"event":"publisher://snapshot","eventId":)" +
                                                             listened.json + "}",
                                true, "main", true, target);
  EXPECT_TRUE(unlistened.ok);
  EXPECT_TRUE(target.registry.empty());
  // Unlistening twice is harmless.
  EXPECT_TRUE(run_builtin("plugin:event|unlisten", R"({"eventId":1})", true, "main", true, target).ok);
}

TEST(BuiltinEventCommands, RefuseBadListens) {
  struct Case {
    const char* payload;
    bool top;
    const char* expected;
  };
  // Handlers must be JSON unsigned integers, so negative, fractional and string numbers are
  // refused alike. Event names go through the name check, so one with a space is refused. The last
  // payload is well formed and is refused only because the top flag is false.
  const Case cases[] = {
      {R"({"handler":1})", true, "missing required key event"},
      {R"({"event":"a b","handler":1})", true, "invalid event name"},
      {R"({"event":"ok"})", true, "missing required key handler"},
      {R"({"event":"ok","handler":-1})", true, "expected an unsigned integer"},
      {R"({"event":"ok","handler":1.5})", true, "expected an unsigned integer"},
      {R"({"event":"ok","handler":"1"})", true, "expected an unsigned integer"},
      {R"({"event":"ok","handler":1})", false, "top-level document"},
  };
  for (const auto& c : cases) {
    FakeTarget target;
    auto reply = run_builtin("plugin:event|listen", c.payload, true, "main", c.top, target);
    EXPECT_FALSE(reply.ok) << c.payload;
    EXPECT_NE(error_text(reply).find(c.expected), std::string::npos) << c.payload << " -> " << reply.json;
    EXPECT_TRUE(target.registry.empty());
  }
}

TEST(BuiltinCommands, OthersAreNotSupported) {
  FakeTarget target;
  auto reply = run_builtin("plugin:path|join", R"({"paths":["a"]})", true, "main", true, target);
  EXPECT_FALSE(reply.ok);
  // Commands outside the window and event groups are refused with a message that names the whole
  // command.
  EXPECT_EQ(error_text(reply), "command plugin:path|join is not supported by this shell");
}

}  // namespace
}  // namespace vorlune::shell
