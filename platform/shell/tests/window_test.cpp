// The shell in a real WebKitGTK window: the page's calls, events, built-in window commands and
// the window as the window manager sees it.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>

#include "http_server.hpp"
#include "vorlune/test_env/private_dir.hpp"
#include "test_app.hpp"

namespace vorlune::shell::testing {
namespace {

using nlohmann::json;

// Where screenshots go: VORLUNE_TEST_OUTPUT, else a scratch folder of this run's own (a fixed name
// in the shared temporary folder could be planted as a symlink by another user).
std::filesystem::path output_dir() {
  // An empty VORLUNE_TEST_OUTPUT counts as unset, so the run falls back to its own private scratch
  // folder.
  const char* configured = std::getenv("VORLUNE_TEST_OUTPUT");
  std::filesystem::path dir = configured && *configured ? configured : vorlune::test_env::private_dir("vorlune-shell-window-");
  // create_directories does nothing when the folder already exists; this overload throws
  // std::filesystem::filesystem_error when it cannot create it.
  std::filesystem::create_directories(dir);
  return dir;
}

// Appends the command's name while holding `mutex` and returns a copy of the whole list made under
// the lock; the handler below ignores that copy and reads `seen` only after the run, again under
// the lock.
std::vector<std::string> commands_seen(std::vector<std::string>& seen, std::mutex& mutex, const Invoke& call) {
  std::lock_guard lock(mutex);
  seen.push_back(call.command);
  return seen;
}

// Each page call is reported as {ok: value} or {err: message}. Command names are matched exactly:
// 'Echo' and 'echo ' (with a trailing space) are unknown commands, not other spellings of echo.
TEST(ShellWindow, PageCallsReachTheHandlerAndGetTheirReplies) {
  TestApp app;
  auto files = page_with_script(R"JS(
    report('echo', await outcome(shell.invoke('echo', { a: 1, text: 'ação', list: [true, null] })));
    report('no_args', await outcome(shell.invoke('echo')));
    report('fail', await outcome(shell.invoke('fail')));
    report('later', await outcome(shell.invoke('later')));
    report('drop', await outcome(shell.invoke('drop')));
    report('unknown', await outcome(shell.invoke('Echo')));
    report('blank', await outcome(shell.invoke('echo ')));
    report('raw', await outcome(shell.invoke('raw', new Uint8Array([0, 255, 7, 8]))));
    const cyclic = {}; cyclic.self = cyclic;
    report('cyclic', await outcome(shell.invoke('echo', cyclic)));
    report('not_a_name', await outcome(shell.invoke(42)));
    report('bad_utf8', await outcome(shell.invoke('bad_utf8')));
    report('label', shell.label);
    await done();
  )JS");
  // run() gives a result that holds the process's exit code, or an error when the application
  // could not run at all.
  auto code = app.run(test_context(files));
  // ASSERT stops the test here when the run itself failed and prints the whole error text, since
  // the reports below would mean nothing.
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(*code, 0);
  // Comparing with json(), the null value, expects that the page reported no uncaught error.
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // echo hands back its arguments unchanged, including the non-ASCII text and the null inside the
  // list.
  EXPECT_EQ(app.report("echo"), json::parse(R"({"ok":{"a":1,"text":"ação","list":[true,null]}})"));
  // A call with no arguments reaches the handler as an empty object, so echo answers {}.
  EXPECT_EQ(app.report("no_args"), json::parse(R"({"ok":{}})"));
  EXPECT_EQ(app.report("fail"), json::parse(R"({"err":"boom"})"));
  EXPECT_EQ(app.report("later"), json::parse(R"({"ok":"late"})"));
  // A handler that ends without answering still settles the page's promise, with this error, so
  // the page does not wait forever.
  EXPECT_EQ(app.report("drop"), json::parse(R"({"err":"the command ended without an answer"})"));
  EXPECT_EQ(app.report("unknown"), json({{"err", not_found_message("Echo")}}));
  EXPECT_EQ(app.report("blank"), json({{"err", not_found_message("echo ")}}));
  // The raw call with the four bytes of the Uint8Array is answered with 4.
  EXPECT_EQ(app.report("raw"), json::parse(R"({"ok":4})"));
  // Only the presence of an error is checked for the cyclic object and for the numeric command
  // name, not its wording.
  EXPECT_TRUE(app.report("cyclic").contains("err")) << app.report("cyclic");
  EXPECT_TRUE(app.report("not_a_name").contains("err")) << app.report("not_a_name");
  // The invalid byte sent by bad_utf8 reaches the page as U+FFFD, between the valid text around
  // it.
  EXPECT_EQ(app.report("bad_utf8"), json::parse(R"({"ok":"caf\ufffd!"})"));
  // shell.label is the label of the window the page runs in, "main" here.
  EXPECT_EQ(app.report("label"), "main");
}


// The page half writes a call's arguments itself: for plain data the text that reaches the shell is
// JSON.stringify's, byte for byte; what it cannot write without a getter, a toJSON or a prototype
// refuses the call, and nothing reaches the shell.
TEST(ShellWindow, ArgumentsReachTheShellAsJsonStringifyWritesThemAndOthersAreRefused) {
  TestApp app;
  std::mutex mutex;
  std::vector<std::string> wire;
  // Takes only the "wire" command and records its payload text exactly as it arrived; returning
  // false leaves every other command to the default handlers.
  app.extra = [&](Invoke& call) {
    if (call.command != "wire") return false;
    std::lock_guard lock(mutex);
    wire.push_back(call.payload);
    // The answer is JSON text, so "null" reaches the page as null.
    call.responder->resolve("null");
    return true;
  };
  auto files = page_with_script(R"JS(
    const shared = { v: 1 };
    const written = [
      { a: 1, text: 'ação "q" \\ \n \u2028 </script>', list: [true, null, 1.5, -0, 1e21, -2e-7], nested: { deep: {} }, empty: [] },
      { skipped: undefined, method() {}, symbol: Symbol('s'), nan: NaN, inf: -Infinity, list: [undefined, () => 1, , Symbol('t'), 2] },
      Object.assign(Object.create(null), { bare: 'no prototype' }),
      { b: 1, a: 2, 10: 'ten', 2: 'two' },
      { one: shared, two: [shared, shared] },
      { pair: '\ud83d\ude00' },
      Object.defineProperty({ shown: 1 }, 'hidden', { value: 2, enumerable: false }),
    ];
    const texts = [];
    for (const value of written) {
      texts.push(JSON.stringify(value));
      await shell.invoke('wire', value);
    }
    report('stringified', texts);

    let getterRan = false;
    const cyclic = { list: [] }; cyclic.list.push(cyclic);
    const refused = {
      own_getter: { get secret() { getterRan = true; return 's'; } },
      nested_getter: { inner: [{ get secret() { getterRan = true; return 's'; } }] },
      date: { when: new Date(0) },
      instance: { of: new (class Point { constructor() { this.x = 1; } })() },
      map: { m: new Map([[1, 2]]) },
      boxed: { s: new String('boxed') },
      bigint: { n: 1n },
      cyclic,
    };
    const outcomes = {};
    for (const [name, value] of Object.entries(refused)) outcomes[name] = await outcome(shell.invoke('wire', value));
    report('refused', outcomes);
    report('getter_ran', getterRan);
    await done();
  )JS");
  auto code = app.run(test_context(files));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // One JSON.stringify text for each of the seven written values, in the order in which they were
  // sent.
  const json stringified = app.report("stringified");
  // The handler writes `wire` under the same mutex, so it is read here under the lock as well.
  std::lock_guard lock(mutex);
  // Equal counts mean that only the seven written values reached the shell and none of the eight
  // refused ones did.
  ASSERT_EQ(wire.size(), stringified.size()) << stringified << "\nnothing refused reached the shell";
  // Byte for byte: key order, -0, 1e21, U+2028, the surrogate pair and the dropped undefined,
  // function and symbol members all must match JSON.stringify.
  for (std::size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire[i], stringified[i].get<std::string>()) << i;
  const json refused = app.report("refused");
  // All eight refused values (getters, Date, class instance, Map, boxed String, BigInt, cycle)
  // answered, none of them were dropped.
  ASSERT_EQ(refused.size(), 8u) << refused;
  for (const auto& [name, result] : refused.items())
    EXPECT_EQ(result, json({{"err", "invoke: the arguments cannot be sent as JSON"}})) << name;
  // The refusal happens without reading either getter, so neither could run while the arguments
  // were checked.
  EXPECT_EQ(app.report("getter_ran"), false);
}

TEST(ShellWindow, EventsFromAWorkerThreadReachListenersUntilUnlisten) {
  TestApp app;
  // Emits two payloads that are not valid JSON, then answers; the markers check at the end shows
  // that neither reached a listener.
  app.extra = [](Invoke& call) {
    if (call.command != "emit_garbage") return false;
    // Not JSON: the page's listeners must not see it, and nothing may break.
    call.app->emit("marker", "{not json");
    call.app->emit("marker", "\"');alert(1);//");
    call.responder->resolve("null");
    return true;
  };
  auto files = page_with_script(R"JS(
    const ticks = [], markers = [];
    const waitFor = async (ready) => { for (let i = 0; i < 300 && !ready(); i++) await sleep(10); return ready(); };
    const unlisten = await shell.listen('tick', (e) => ticks.push(e));
    await shell.listen('marker', (e) => markers.push(e.payload));
    report('bad_name', await outcome(shell.listen('bad name', () => {})));
    report('bad_handler', await outcome(shell.listen('tick', 'not a function')));
    await shell.invoke('emit', { event: 'tick', payload: { n: 1, text: 'ação "q" \u2028 </script>' }, count: 3 });
    report('three_arrived', await waitFor(() => ticks.length >= 3));
    await unlisten();
    report('second_unlisten', await outcome(unlisten()));
    await shell.invoke('emit', { event: 'tick', payload: { n: 2 }, count: 2 });
    await shell.invoke('emit_garbage');
    await shell.invoke('emit', { event: 'marker', payload: 'end', count: 1 });
    await waitFor(() => markers.length >= 1);
    await sleep(50);
    report('ticks', ticks);
    report('markers', markers);
    await done();
  )JS");
  auto code = app.run(test_context(files));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // A name with a space and a handler that is not a function are both refused when listen is
  // called.
  EXPECT_TRUE(app.report("bad_name").contains("err")) << app.report("bad_name");
  EXPECT_TRUE(app.report("bad_handler").contains("err")) << app.report("bad_handler");
  // The page polled up to 300 times every 10 ms, about 3 s, for the three ticks.
  EXPECT_EQ(app.report("three_arrived"), true);
  // A second call to the same unlisten succeeds with null instead of failing.
  EXPECT_EQ(app.report("second_unlisten"), json::parse(R"({"ok":null})"));
  json ticks = app.report("ticks");
  // Exactly three ticks: the two emitted after unlisten never reach the removed listener.
  ASSERT_EQ(ticks.size(), 3u) << ticks;
  for (const auto& tick : ticks) {
    EXPECT_EQ(tick["event"], "tick");
    // The payload arrives intact, with the quotes, U+2028 and "</script>" all unchanged.
    EXPECT_EQ(tick["payload"], json::parse("{\"n\":1,\"text\":\"ação \\\"q\\\" \\u2028 </script>\"}"));
  }
  // Only 'end' arrived, so both malformed marker payloads were dropped and the page kept working.
  EXPECT_EQ(app.report("markers"), json::parse(R"(["end"])"));
}

TEST(ShellWindow, BuiltinCommandsNeedAGrantAndGarbageIsRefused) {
  TestApp app;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Records every command that reaches the extra handler and returns false, so it answers none of
  // them itself.
  app.extra = [&](Invoke& call) {
    commands_seen(seen, mutex, call);
    return false;
  };
  auto files = page_with_script(R"JS(
    // Calls the page makes up itself go through the bridge's own half, which takes well-formed
    // ones only and names the token itself; their answers never reach the page's listeners.
    const taken = (detail) => !dispatchEvent(new CustomEvent('vorlune-shell:call', { detail, cancelable: true }));
    for (const cmd of ['plugin:window|set_title', 'plugin:window|maximize', 'plugin:window|create', 'plugin:log|log'])
      report(cmd, await outcome(shell.invoke(cmd, { label: 'main', value: 'x' })));
    report('join', await outcome(shell.invoke('plugin:path|join', { paths: ['a', 'b'] })));
    report('toggle', await outcome(shell.invoke('plugin:window|internal_toggle_maximize', { label: 'main' })));
    report('minimize_bad_label', await outcome(shell.invoke('plugin:window|minimize', { label: 7 })));
    report('minimize_ghost', await outcome(shell.invoke('plugin:window|minimize', { label: 'ghost' })));
    report('drag_without_press', await outcome(shell.invoke('plugin:window|start_dragging', { label: 'main' })));
    await sleep(100);
    report('size_after_toggle', [innerWidth, innerHeight]);
    const forged = JSON.stringify({ token: 'guess', origin: 'vorlune://localhost', top: true, cmd: 'echo', kind: 'json', payload: '{}' });
    const garbage = [42, null, { cmd: 'echo' }, 'not json', '[]', forged, '[0,"echo","json","not json"]',
                     '[0,"plugin:window|set_title","json","{}"]', '[0,"echo","raw","%%"]', 'x'.repeat(200000)];
    report('garbage', garbage.map(taken));
    // The answer to a made-up call comes before that of the real call after it.
    let answersSeen = 0;
    addEventListener('vorlune-shell:reply', () => { answersSeen += 1; }, true);
    taken('[1,"plugin:window|set_title","json","{}"]');
    await outcome(shell.invoke('plugin:window|set_title', { label: 'main', value: 'x' }));
    report('answers_seen', answersSeen);
    report('after', await outcome(shell.invoke('echo', { still: 'alive' })));
    await done();
  )JS");
  // main_window() gives the settings of the window that these built-in window commands act on.
  auto code = app.run(test_context(files, main_window()));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  // Each plugin command without a grant fails with an error that names the command.
  for (const char* command : {"plugin:window|set_title", "plugin:window|maximize", "plugin:window|create", "plugin:log|log"}) {
    json result = app.report(command);
    ASSERT_TRUE(result.contains("err")) << command << ": " << result;
    EXPECT_NE(result["err"].get<std::string>().find(command), std::string::npos) << result;
  }
  EXPECT_EQ(app.report("join"), json({{"err", "command plugin:path|join is not supported by this shell"}}));
  // The maximize toggle is answered with null, but the size check below shows that the viewport
  // kept its 760×680 size.
  EXPECT_EQ(app.report("toggle"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.report("size_after_toggle"), json::parse("[760,680]"));
  EXPECT_TRUE(app.report("minimize_bad_label").contains("err"));
  // A label that names no window gives this exact error, while a label that is not a string only
  // has to give some error.
  EXPECT_EQ(app.report("minimize_ghost"), json({{"err", "window not found: ghost"}}));
  // Starting a drag with no button pressed is refused.
  EXPECT_TRUE(app.report("drag_without_press").contains("err"));
  // taken() is true when the bridge cancelled the event. Only the three arrays shaped like [0,
  // name, kind, text] are taken; the number, null, plain object, text that is not JSON, empty
  // array, forged object with its own token and the 200000-character string are all left alone.
  EXPECT_EQ(app.report("garbage"), json::parse("[false,false,false,false,false,false,true,true,true,false]"));
  // No vorlune-shell:reply event reached the page's capturing listener, neither for the made-up
  // call nor for the real call after it.
  EXPECT_EQ(app.report("answers_seen"), 0);
  // After all the garbage the bridge still answers a real call.
  EXPECT_EQ(app.report("after"), json::parse(R"({"ok":{"still":"alive"}})"));
  std::lock_guard lock(mutex);
  // The made-up echo calls never reached the handler: one had a payload that is not JSON, the
  // other had the raw text '%%'; only the final real echo did.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "echo"), 1) << "only the real call reached the handler";
  // Built-in plugin commands are handled by the shell itself and never get as far as the extra
  // handler.
  for (const auto& command : seen) EXPECT_FALSE(command.starts_with("plugin:")) << command;
}

TEST(ShellWindow, MinimizeIconifiesTheWindow) {
  TestApp app;
  app.extra = [](Invoke& call) {
    if (call.command != "wait_iconic") return false;
    // Answers whether the window is iconic, once it is in the wanted state or after 5 s.
    bool want = nlohmann::json::parse(call.payload).value("want", true);
    auto window = call.app->window("main");
    // xid is 0 when there is no "main" window.
    std::int64_t xid = window ? window->native_handle() : 0;
    // The up-to-5-s polling runs as a task on the runtime, and the answer is sent later through
    // the responder that the task keeps.
    boost::asio::post(call.app->runtime(), [xid, want, responder = call.responder] {
      XDisplay x;
      // Starts at the opposite of the wanted state, so when WM_STATE never becomes readable the
      // answer is that the wanted state was not reached.
      bool iconic = !want;
      for (int i = 0; i < 100; ++i) {
        auto state = x.cardinals(static_cast<unsigned long>(xid), "WM_STATE");
        iconic = !state.empty() && state[0] == 3;  // IconicState
        // Stops early only once the property exists and matches the wanted state; otherwise it
        // tries 100 times, 50 ms apart.
        if (!state.empty() && iconic == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      responder->resolve(iconic ? "true" : "false");
    });
    return true;
  };
  auto files = page_with_script(R"JS(
    report('iconic_before', await shell.invoke('wait_iconic', { want: false }));
    report('minimize', await outcome(shell.invoke('plugin:window|minimize', { label: 'main' })));
    report('iconic', await shell.invoke('wait_iconic', { want: true }));
    await done();
  )JS");
  // A 60 s limit, since the window manager may take a while to iconify the window.
  auto code = app.run(test_context(files, main_window()), std::chrono::seconds(60));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("iconic_before"), false);
  EXPECT_EQ(app.report("minimize"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.report("iconic"), true);
}

TEST(ShellWindow, CloseClosesTheWindowAndEndsTheRun) {
  TestApp app;
  std::int64_t xid = 0;
  // The X id is read during setup, while the window still exists, so that its absence can be
  // checked after the run.
  app.on_setup = [&](AppHandle& handle) { xid = handle.window("main")->native_handle(); };
  auto files = page_with_script(R"JS(
    await sleep(50);
    shell.invoke('plugin:window|close', { label: 'main' });
  )JS");
  // The page does not await the close, because the window and its page may be gone before any
  // answer comes.
  auto code = app.run(test_context(files, main_window()), std::chrono::seconds(30));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(*code, 0);
  // A zero xid would mean setup never ran, and then the check below would prove nothing.
  ASSERT_NE(xid, 0);
  XDisplay x;
  // The X window itself was destroyed, not just hidden.
  EXPECT_FALSE(x.exists(static_cast<unsigned long>(xid)));
}

// What a process had for a signal before the application ran: a handler of its own that counts.
std::atomic<int> counted_signals{0};
// Counts each delivery of a signal that reaches this earlier handler; a count above zero means
// that the application's own watch missed the signal.
void count_signal(int) { counted_signals.fetch_add(1); }

// Reads the current action for `signal` without changing it, because the new action given is null.
struct sigaction action_of(int signal) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now;
}

// Sets `handler` for `signal` and puts back what was there when it goes.
class ActionForTest {
 public:
  ActionForTest(int signal, void (*handler)(int)) : signal_(signal) {
    // Value-initialised, so sa_flags is zero and the blocked mask is emptied below.
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    sigemptyset(&wanted.sa_mask);
    ::sigaction(signal, &wanted, &before_);
  }
  // Puts back the action that the constructor saved in before_.
  ~ActionForTest() { ::sigaction(signal_, &before_, nullptr); }

 private:
  int signal_;
  struct sigaction before_ {};
};

// However the application comes to an end (its window closed by the page's close button,
// SIGTERM, SIGINT, SIGHUP, exit()), the exit hook runs once on the main thread after the window is
// gone, while the runtime still serves tasks. A second signal during the hook changes nothing (a
// default action would end this test's process, the earlier handler would count it); afterwards
// each signal has the action it had before the run again.
TEST(ShellWindow, EveryWayOfEndingRunsTheExitHookOnceWhileTheRuntimeRunsAndPutsTheEarlierActionsBack) {
  enum class Way { close, sigterm, sigint, sighup, exit };
  // The close and exit ways end the run without a signal, so they have no entry here.
  const std::map<Way, int> signal_of{{Way::sigterm, SIGTERM}, {Way::sigint, SIGINT}, {Way::sighup, SIGHUP}};
  for (const Way way : {Way::close, Way::sigterm, Way::sigint, Way::sighup, Way::exit}) {
    SCOPED_TRACE(static_cast<int>(way));
    // Set up anew on each pass, so every way starts with count_signal installed. They are declared
    // before `app`, so they are destroyed after it, and the check at the end of the loop sees what
    // the application itself restored.
    const ActionForTest term(SIGTERM, count_signal), interrupt(SIGINT, count_signal), hangup(SIGHUP, count_signal);
    // Reset for each way, so each check counts only that way's own signals.
    counted_signals = 0;
    TestApp app;
    std::int64_t xid = 0;
    std::thread::id main_thread;
    std::thread ender;
    int hooks = 0;
    bool on_main = false, window_gone = false, runtime_served = false;
    app.on_setup = [&](AppHandle& handle) {
      xid = handle.window("main")->native_handle();
      main_thread = std::this_thread::get_id();
      // With the close way the page ends the run itself, so no thread is needed.
      if (way == Way::close) return;
      ender = std::thread([&handle, way, &signal_of] {
        // The 300 ms delay lets the run get under way before it is ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (way == Way::exit) handle.exit(0);
        else ::kill(::getpid(), signal_of.at(way));
      });
    };
    app.on_exit = [&](AppHandle& handle) {
      ++hooks;
      on_main = std::this_thread::get_id() == main_thread;
      XDisplay x;
      window_gone = !x.exists(static_cast<unsigned long>(xid));
      // The promise is shared, so it stays alive for the posted task even when the 2 s wait times
      // out and the hook returns first.
      auto served = std::make_shared<std::promise<void>>();
      auto future = served->get_future();
      boost::asio::post(handle.runtime(), [served] { served->set_value(); });
      // Shows that the runtime still runs tasks while the exit hook runs.
      runtime_served = future.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      // As a second Ctrl-C (or a terminal closing) during the exit's wait.
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::kill(::getpid(), sig);
      // Leaves time for the three signals to be delivered: any of them that the watch missed would
      // reach count_signal or take its default action.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    // Only the close way needs a page script; the other ways run an empty page.
    auto files = page_with_script(way == Way::close ? R"JS(
      await sleep(50);
      shell.invoke('plugin:window|close', { label: 'main' });
    )JS" : "");
    auto code = app.run(test_context(files, main_window()), std::chrono::seconds(30));
    // Joined before any ASSERT can return, since a std::thread that is still joinable would call
    // std::terminate when destroyed, and the thread uses locals by reference.
    if (ender.joinable()) ender.join();
    ASSERT_TRUE(code.ok()) << code.error().full_text();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(hooks, 1);
    EXPECT_TRUE(on_main);
    EXPECT_TRUE(window_gone);
    EXPECT_TRUE(runtime_served);
    // Zero even though the hook itself sent three signals.
    EXPECT_EQ(counted_signals.load(), 0) << "the watch took every signal while it lived";
    // The check runs before the ActionForTest objects are destroyed, so the actions seen here are
    // the ones the application put back.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(action_of(sig).sa_handler, &count_signal) << sig;
  }
}

// Started under nohup (SIGHUP ignored): a hang-up neither ends the application nor gets a handler,
// SIGTERM still ends it, and afterwards SIGHUP is still ignored while the others have their
// earlier actions back.
TEST(ShellWindow, ASignalIgnoredAtTheStartStaysIgnoredAndDoesNotEndTheApplication) {
  // SIGHUP ignored as under nohup, SIGTERM counted, SIGINT left at its default action.
  const ActionForTest hangup(SIGHUP, SIG_IGN), term(SIGTERM, count_signal), interrupt(SIGINT, SIG_DFL);
  counted_signals = 0;
  TestApp app;
  std::thread ender;
  std::atomic<bool> ran_after_hangup{false};
  // Set during setup to whatever SIGHUP's action was while the application ran.
  void (*hangup_during_run)(int) = nullptr;
  std::atomic<int> hooks{0};
  app.on_setup = [&](AppHandle&) {
    hangup_during_run = action_of(SIGHUP).sa_handler;
    ender = std::thread([&] {
      ::kill(::getpid(), SIGHUP);
      // A while later the exit has not begun: the hang-up changed nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      // After 700 ms with no exit hook run, the hang-up is known to have ended nothing.
      ran_after_hangup = hooks.load() == 0;
      ::kill(::getpid(), SIGTERM);
    });
  };
  app.on_exit = [&](AppHandle&) { ++hooks; };
  auto code = app.run(test_context(page_with_script(""), main_window()), std::chrono::seconds(30));
  // Joined before the asserts for the same reason as in the test above: an early return would
  // destroy a thread that is still joinable.
  if (ender.joinable()) ender.join();
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_TRUE(ran_after_hangup) << "the application was still there after the hang-up";
  // The application installed no handler of its own for a signal that was ignored when it started.
  EXPECT_EQ(hangup_during_run, SIG_IGN) << "no handler for the ignored signal";
  EXPECT_EQ(counted_signals.load(), 0) << "SIGTERM went to the watch, not to the earlier handler";
  EXPECT_EQ(action_of(SIGHUP).sa_handler, SIG_IGN);
  // SIGTERM was taken by the application while it ran, and its earlier handler is back afterwards.
  EXPECT_EQ(action_of(SIGTERM).sa_handler, &count_signal);
  EXPECT_EQ(action_of(SIGINT).sa_handler, SIG_DFL);
}

// A signal while thousands of page calls wait on the main loop, each emitting an event the page
// listens to: the calls and events still queued are refused and dropped from then on, instead of
// each running first (they would hold the exit back for seconds).
TEST(ShellWindow, ASignalRefusesThePageCallsStillQueued) {
  TestApp app;
  std::atomic<int> ran{0};
  std::atomic<int> ran_at_signal{-1};
  std::thread ender;
  app.extra = [&](Invoke& call) {
    if (call.command != "slow") return false;
    // fetch_add returns the old count, so exactly the 21st call starts the thread, and `ender` is
    // assigned only once.
    if (ran.fetch_add(1) == 20) {
      ender = std::thread([&] {
        // At least 21, since the signal is sent from the 21st call onward; the difference at the
        // end counts the calls that ran after it.
        ran_at_signal = ran.load();
        ::kill(::getpid(), SIGTERM);
      });
    }
    // About 1 ms for each call, so running all 3000 would hold the exit back for three seconds or
    // more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    call.app->emit("tick", "{\"n\":" + std::to_string(ran.load()) + "}");
    call.responder->resolve("null");
    return true;
  };
  // The page never calls done(): the run ends only through the SIGTERM.
  auto files = page_with_script(R"JS(
    let ticks = 0;
    await shell.listen('tick', () => { ticks += 1; });
    for (let i = 0; i < 3000; i++) shell.invoke('slow', {}).catch(() => {});
  )JS");
  auto code = app.run(test_context(files, main_window()), std::chrono::seconds(60));
  if (ender.joinable()) ender.join();
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  ASSERT_GE(ran_at_signal.load(), 21);
  std::printf("calls that ran after the signal: %d of 3000 queued\n", ran.load() - ran_at_signal.load());
  // Fewer than 100 of the up to 2979 calls still queued may run after the signal.
  EXPECT_LT(ran.load() - ran_at_signal.load(), 100) << "calls that still ran after the signal, of 3000 queued";
}

TEST(ShellWindow, OpensAsConfigured) {
  TestApp app;
  // A 32×32 icon with 4 bytes per pixel, 4096 bytes, all zero at first.
  std::vector<std::uint8_t> icon(32 * 32 * 4, 0);
  // Sets the first byte and the fourth (alpha) byte of each pixel, so the icon is opaque and
  // uniform.
  for (std::size_t i = 0; i < icon.size(); i += 4) icon[i] = 233, icon[i + 3] = 255;
  json seen;
  std::string screenshot = (output_dir() / "shell-main-window.png").string();
  app.extra = [&](Invoke& call) {
    if (call.command != "inspect") return false;
    // Assumes that the "main" window exists while the page calls inspect.
    auto xid = static_cast<unsigned long>(call.app->window("main")->native_handle());
    XDisplay x;
    auto geometry = x.geometry(xid);
    seen["size"] = {geometry.width, geometry.height};
    seen["motif"] = x.cardinals(xid, "_MOTIF_WM_HINTS");
    seen["normal_hints"] = x.cardinals(xid, "WM_NORMAL_HINTS");
    seen["frame"] = x.cardinals(xid, "_NET_FRAME_EXTENTS");
    seen["title"] = x.utf8_property(xid, "_NET_WM_NAME");
    // _NET_WM_ICON starts with the icon's width and height, which is all that is kept here.
    auto icon_property = x.cardinals(xid, "_NET_WM_ICON");
    seen["icon"] = icon_property.size() >= 2 ? json{icon_property[0], icon_property[1]} : json();
    // The screenshot is taken by the ImageMagick import command in a task on the runtime, and the
    // task answers true only when the command exits with 0.
    boost::asio::post(call.app->runtime(), [xid, screenshot, responder = call.responder] {
      std::string command = "import -window " + std::to_string(xid) + " '" + screenshot + "' 2>/dev/null";
      responder->resolve(std::system(command.c_str()) == 0 ? "true" : "false");
    });
    return true;
  };
  auto files = page_with_script(R"JS(
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    report('inner', [innerWidth, innerHeight]);
    report('screenshot', await shell.invoke('inspect'));
    await done();
  )JS", "<div style=\"height:34px;background:#16181b;color:#eceef0;font:13px sans-serif;line-height:34px;padding:0 12px\""
        " data-vorlune-drag-region>Vorlune</div><p style=\"padding:12px;font:14px sans-serif\">shell test page</p>");
  WindowSettings window = main_window();
  window.title = "Vorlune";
  AppContext context = test_context(files, window);
  context.default_window_icon = {icon, 32, 32};
  auto code = app.run(std::move(context));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("inner"), json::parse("[760,680]"));
  EXPECT_EQ(seen["size"], json::parse("[760,680]"));
  EXPECT_EQ(seen["title"], "Vorlune");
  ASSERT_GE(seen["motif"].size(), 3u) << seen;
  // Bit 2 of the Motif hints' flags means that the decorations field is set.
  EXPECT_TRUE(seen["motif"][0].get<long>() & 2) << "decorations hint present";
  EXPECT_EQ(seen["motif"][2], 0) << "no decorations";
  // WM_NORMAL_HINTS follows the XSizeHints layout: flags, x, y, width, height, then min and max
  // width and height at indexes 5 to 8.
  ASSERT_GE(seen["normal_hints"].size(), 9u) << seen;
  EXPECT_EQ(seen["normal_hints"][5], 760) << "min width";
  EXPECT_EQ(seen["normal_hints"][6], 680) << "min height";
  // Max equal to min is how a window that cannot be resized is described to the window manager.
  EXPECT_EQ(seen["normal_hints"][7], 760) << "max width: not resizable";
  EXPECT_EQ(seen["normal_hints"][8], 680) << "max height: not resizable";
  // _NET_FRAME_EXTENTS gives the left, right, top and bottom border widths.
  EXPECT_EQ(seen["frame"], json::parse("[0,0,0,0]")) << "the window manager draws no frame";
  EXPECT_EQ(seen["icon"], json::parse("[32,32]"));
  EXPECT_EQ(app.report("screenshot"), true) << screenshot;
  EXPECT_TRUE(std::filesystem::exists(screenshot));
}

TEST(ShellWindow, LocalPageFetchesFromLoopback) {
  TestApp app;
  // Answers every request with the same JSON, whatever the method, path or body.
  HttpServer server([](const std::string&, const std::string&, const std::string&) {
    return HttpResponse{200, "application/json", R"({"from":"loopback"})"};
  });
  auto files = page_with_script(R"JS(
    report('fetch', await fetch(params.get('base') + '/data').then((r) => r.json(), (e) => 'failed: ' + e));
    await done();
  )JS");
  WindowSettings window = main_window();
  // The server's base address goes in the query string, and the page reads it from there.
  window.url = "index.html?base=" + server.base();
  auto code = app.run(test_context(files, window));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(app.report("uncaught"), json()) << app.report("uncaught");
  EXPECT_EQ(app.report("fetch"), json::parse(R"({"from":"loopback"})"));
}

TEST(ShellWindow, ManagedStateIsSharedAndExitReturnsItsCode) {
  // The managed state shared between the handler and the test, which reads it after the run.
  struct Counter {
    std::atomic<int> value{0};
  };
  auto handler = [](Invoke& call) {
    if (call.command == "count") {
      // The pre-increment returns the new value, so the three calls are answered with 1, 2 and 3.
      call.responder->resolve(std::to_string(++call.app->state<Counter>().value));
      return true;
    }
    if (call.command == "quit") {
      call.responder->resolve("null");
      // The answer is sent before exit(7), so the page's await completes.
      call.app->exit(7);
      return true;
    }
    return false;
  };
  auto files = page_with_script(R"JS(
    for (let i = 0; i < 3; i++) report('count', await shell.invoke('count'));
    await shell.invoke('quit');
  )JS");
  auto counter = std::make_shared<Counter>();
  // This test and the next drive Builder directly instead of TestApp, so each sets up its own 60 s
  // watchdog.
  Watchdog watchdog(std::chrono::seconds(60));
  Builder builder;
  // Registers the shared counter, so state<Counter>() in the handler finds this same object.
  builder.manage(counter);
  builder.invoke_handler([&](Invoke& call) {
    // Without TestApp nothing else answers the prelude's report calls, so they are answered here.
    if (call.command == "report") {  // the page's prelude reports through this
      call.responder->resolve("null");
      return true;
    }
    return handler(call);
  });
  // run_until_exit takes the builder by rvalue, so the builder must be moved and is used up by the
  // call.
  auto code = std::move(builder).run_until_exit(test_context(files));
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  // The run's result is the code given to exit().
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(counter->value.load(), 3);
}

TEST(ShellWindow, FailedSetupFailsTheRunAndLeavesNoWindow) {
  Watchdog watchdog(std::chrono::seconds(60));
  std::int64_t xid = 0;
  Builder builder;
  builder.setup([&](AppHandle& app) -> Result<void> {
    xid = app.window("main")->native_handle();
    // Setup fails after the window was created, so the test can check that the window is then
    // destroyed.
    return Error("setup refused");
  });
  auto code = std::move(builder).run_until_exit(test_context(page_with_script("")));
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.error().full_text().find("setup refused"), std::string::npos) << code.error().full_text();
  ASSERT_NE(xid, 0);
  XDisplay x;
  EXPECT_FALSE(x.exists(static_cast<unsigned long>(xid)));
}

TEST(ShellWindowDeathTest, UnmanagedStateAndSecondRegistrationAreFatal) {
  struct Unregistered {};
  struct Twice {};
  // The threadsafe style runs each death statement in a fresh run of the test binary, which is
  // needed because the shell starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registering a second state of the same type ends the process with a message that names the
  // type.
  EXPECT_DEATH(
      {
        Builder builder;
        builder.manage(std::make_shared<Twice>());
        builder.manage(std::make_shared<Twice>());
      },
      "Twice");
  EXPECT_DEATH(
      {
        Builder builder;
        builder.setup([](AppHandle& app) -> Result<void> {
          // Asking for a state type that was never managed ends the process; the regex accepts any
          // prefix before the type's name.
          app.state<Unregistered>();
          return {};
        });
        (void)std::move(builder).run_until_exit(test_context(page_with_script("")));
      },
      "state not managed for type .*Unregistered");
}

}  // namespace
}  // namespace vorlune::shell::testing
