/*
 * Tests the session snapshot code. format_float must switch between decimal and exponent form at
 * fixed magnitudes. write_snapshot_json must write every key in a fixed order, with null for
 * absent or non-finite values and escaped error text. build_live_snapshot must take its values
 * from the shared cells of a SnapshotContext. SnapshotGate must drop anything emitted after a
 * final snapshot; a FakeApp collects what each gate passes on.
 */
#include "vorlune/session/snapshot.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fake_app.hpp"

namespace vorlune::session {
namespace {

// The cases pin both boundaries: decimal form from 1e-5 up to just below 1e16, with ".0" added to
// whole numbers, and exponent form outside it, so 0.000001 gives "1e-6" and 1e16 gives "1e+16".
// Negative zero keeps its sign, and 0.0234*1000 shows the digits of the actual double rather than
// 23.4.
TEST(SessionSnapshotJson, FloatsFollowTheExponentRule) {
  const std::pair<double, const char*> cases[] = {
      {30, "30.0"},
      {1234.5, "1234.5"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.00001, "0.00001"},
      {0.00001234, "0.00001234"},
      {0.000001, "1e-6"},
      {1.2e-7, "1.2e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {0.1, "0.1"},
      {0.0234 * 1000, "23.400000000000002"},
      {12.5, "12.5"},
  };
  // Streaming the value makes a failing case name its input.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
}

TEST(SessionSnapshotJson, WritesEveryKeyInOrder) {
  // An exact string compare, so key order is part of what is checked.
  EXPECT_EQ(write_snapshot_json(connecting_snapshot()),
            R"({"state":"connecting","error":null,"viewers":0,"live_since":null,"audio":"off","width":null,"height":null,"fps":null,"bitrate_kbps":null,"rtt_ms":null,"hardware_encoder":null})");

  PublisherSnapshot live;
  live.state = "live";
  live.viewers = 3;
  live.live_since = 1765772400123;
  live.audio = "active";
  live.width = 1280;
  live.height = 722;
  live.fps = 30;
  // An infinite bitrate and a NaN rtt must both come out as null. fps 30 must come out as "30.0",
  // while viewers and live_since are written as integers.
  live.bitrate_kbps = std::numeric_limits<double>::infinity();
  live.rtt_ms = std::nan("");
  live.hardware_encoder = false;
  EXPECT_EQ(write_snapshot_json(live),
            R"({"state":"live","error":null,"viewers":3,"live_since":1765772400123,"audio":"active","width":1280,"height":722,"fps":30.0,"bitrate_kbps":null,"rtt_ms":null,"hardware_encoder":false})");
}

TEST(SessionSnapshotJson, ErrorTextIsEscapedWithNonAsciiKept) {
  const auto text = write_snapshot_json(
      error_snapshot("fonte de captura inválida\n\nCaused by:\n    sem monitor primário\t\"x\"\x01"));
  EXPECT_EQ(text,
            "{\"state\":\"error\",\"error\":\"fonte de captura inválida\\n\\nCaused by:\\n    sem monitor "
            "primário\\t\\\"x\\\"\\u0001\",\"viewers\":0,\"live_since\":null,\"audio\":\"off\",\"width\":null,"
            "\"height\":null,\"fps\":null,\"bitrate_kbps\":null,\"rtt_ms\":null,\"hardware_encoder\":null}");
}

TEST(SessionLiveSnapshot, ReadsTheSharedCells) {
  // The fields are positional: a viewer count of 2, live-since 42, and a false flag that surfaces
  // below as hardware_encoder true.
  SnapshotContext ctx{std::make_shared<CaptureSizeCell>(), std::make_shared<std::atomic<std::uint32_t>>(2),
                      std::make_shared<RttCell>(), 42, false, std::make_shared<SnapshotGate>()};
  ctx.capture_size->store({1920, 1080});
  auto first = build_live_snapshot(ctx, std::nullopt, std::nullopt);
  EXPECT_EQ(first.state, "live");
  EXPECT_EQ(first.audio, "active");
  EXPECT_EQ(first.viewers, 2u);
  EXPECT_EQ(first.live_since, 42);
  EXPECT_EQ(first.width, 1920u);
  // Nothing is stored in the rtt cell yet, so rtt_ms stays absent.
  EXPECT_FALSE(first.rtt_ms.has_value());
  EXPECT_EQ(first.hardware_encoder, true);

  ctx.rtt->store(12.5);
  // Explicit zeros must stay zeros, distinct from the absent values of the first call.
  auto second = build_live_snapshot(ctx, 0.0, 0.0);
  EXPECT_EQ(second.rtt_ms, 12.5);
  EXPECT_EQ(second.fps, 0.0);
  EXPECT_EQ(second.bitrate_kbps, 0.0);
}

// The second live snapshot and the second final one both come after a final, so only two reach the
// app, the second being the ended one.
TEST(SessionSnapshotGate, NothingFollowsTheFinalSnapshot) {
  testing::FakeApp app;
  SnapshotGate gate;
  PublisherSnapshot live;
  live.state = "live";
  gate.emit_live(app, live);
  gate.emit_final(app, ended_snapshot());
  gate.emit_live(app, live);
  gate.emit_final(app, error_snapshot("x"));
  ASSERT_EQ(app.snapshots().size(), 2u);
  EXPECT_NE(app.snapshots()[1].find("\"ended\""), std::string::npos);
}

}  // namespace
}  // namespace vorlune::session
