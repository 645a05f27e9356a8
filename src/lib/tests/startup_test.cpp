/*
 * Tests build_context_on_thread. The body must run off the calling thread, on a thread named
 * app-context with exactly kContextThreadStack bytes of stack. A body that fails to build a
 * context, or leaves the place empty, must give the kContextFailedNotice error. A thread that
 * cannot be created must give the system's error text.
 */
#include "vorlune/lib/startup.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "vorlune/config/app_context.hpp"

namespace vorlune::lib {
namespace {

// pthread_getattr_np reads the attributes of the running thread, including its actual stack size.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ContextThread, RunsWithExactlyAnEightMebibyteStackOffTheMainThread) {
  std::size_t seen = 0;
  std::thread::id thread;
  char name[32] = {};
  auto context = build_context_on_thread(
      assets::web_build_assets(), [&](std::optional<shell::AppContext>& place, const assets::EmbeddedAssets& table) {
        seen = current_stack_size();
        thread = std::this_thread::get_id();
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The real entry point also runs, so the returned context can be checked as well.
        config::context_thread_entry(place, table);
      });
  ASSERT_TRUE(context.ok()) << context.error().full_text();
  EXPECT_EQ(seen, 8u * 1024 * 1024);
  EXPECT_EQ(seen, kContextThreadStack);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_STREQ(name, "app-context");
  EXPECT_EQ(context->settings.windows.at(0).label, "main");
}

TEST(ContextThread, AnAbnormalEndGivesTheNoticeAndNoContext) {
  auto thrown = build_context_on_thread(assets::web_build_assets(), [](std::optional<shell::AppContext>& place,
                                                                       const assets::EmbeddedAssets& table) {
    // A body whose build ends without a context must yield exactly the failure notice.
    config::build_app_context_with_version(place, table, "zero.one");
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), kContextFailedNotice);

  auto silent = build_context_on_thread(assets::web_build_assets(),
                                        [](std::optional<shell::AppContext>&, const assets::EmbeddedAssets&) {});
  ASSERT_FALSE(silent.ok()) << "a body that fills nothing did not build a context";
}

TEST(ContextThread, AThreadThatCannotBeCreatedIsReportedWithTheSystemError) {
  bool ran = false;
  // No machine can give a thread an exabyte of stack.
  auto result = build_context_on_thread(
      assets::web_build_assets(), [&](std::optional<shell::AppContext>&, const assets::EmbeddedAssets&) { ran = true; },
      std::size_t{1} << 60);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(ran);
  // The error keeps its fixed prefix, followed by the system's error text and number.
  EXPECT_TRUE(result.error().message().starts_with("unable to create thread with 8MiB stack: ")) << result.error().message();
  EXPECT_NE(result.error().message().find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace vorlune::lib
