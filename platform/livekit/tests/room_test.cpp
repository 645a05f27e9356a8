// The room against a real LiveKit server (refusals also against local stand-ins): connection
// errors, participant events, sender statistics and close.

#include <gtest/gtest.h>

#include "vorlune/test_env/private_dir.hpp"
#include "vorlune/test_env/skips.hpp"


#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "own_threads.hpp"
#include "publisher_loop.hpp"
#include "stack_env.hpp"
#include "tcp_proxy.hpp"
#include "tls_stub.hpp"
#include "token.hpp"
#include "vorlune/livekit/livekit.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;
using namespace std::chrono_literals;

namespace {

// Searches full_text rather than the top message, so an expected fragment may sit anywhere in the
// error's text.
std::string all_text(const vorlune::Error& e) { return e.full_text(); }

// Refusals come back as errors, each well inside its bound.
TEST(LiveKitRefusal, BadAddressesFailCleanlyAndInTime) {
  // One stub answers TLS with a certificate the client rejects, and the other accepts TCP but
  // never speaks.
  lkt::StubServer untrusted(lkt::StubServer::Kind::untrusted_tls);
  lkt::StubServer silent(lkt::StubServer::Kind::silent_tcp);
  // A port that was free a moment ago: nothing listens there.
  int closed_port;
  { lkt::StubServer probe(lkt::StubServer::Kind::silent_tcp); closed_port = probe.port(); }

  struct Case {
    std::string url;
    std::string expected;  // a piece of the error's full text
  };
  const std::vector<Case> cases = {
      {"not-a-url", "endereço do servidor LiveKit inválido"},
      {"ftp://127.0.0.1:1", "esquema não suportado"},
      {"ws://example.com", "ws:// sem TLS"},
      {"ws://127.0.0.1:99999", "porta inválida"},
      {"ws://127.0.0.1:" + std::to_string(closed_port), "recusada"},
      {"wss://localhost:" + std::to_string(untrusted.port()), "falha no TLS"},
      {"ws://127.0.0.1:" + std::to_string(silent.port()), "tempo esgotado"},
      {"ws://no-such-host.invalid", "ws:// sem TLS"},
      // A resolver that cannot reach any DNS server may not answer within the bound.
      {"wss://no-such-host.invalid", "não foi possível resolver|tempo esgotado"},
  };
  lk::RoomOptions options;
  // The 3 s connection bound is what ends the silent stub's case. The 8 s check below leaves
  // margin for slow machines.
  options.connect_timeout = 3s;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto room = lk::Room::connect(c.url, "token", options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(room.ok()) << c.url;
    const std::string text = all_text(room.error());
    // The caller names the operation ("conexão com a sala do LiveKit falhou"); not twice.
    EXPECT_EQ(text.find("conexão à sala LiveKit falhou"), std::string::npos) << text;
    bool found = false;
    // Splits expected on '|' and accepts any piece. For "a|b": at 0 gives bar 1 and "a"; at 2
    // gives bar 3 and "b"; at 4 ends the loop. `<=` keeps the last piece, and an empty expected
    // matches every text.
    for (std::size_t at = 0; at <= c.expected.size();) {
      const auto bar = std::min(c.expected.find('|', at), c.expected.size());
      found = found || text.find(c.expected.substr(at, bar - at)) != std::string::npos;
      at = bar + 1;
    }
    EXPECT_TRUE(found) << c.url << "\n" << text;
    EXPECT_LT(took, 8s) << c.url;
  }
}

// An address with control characters or spaces, aimed at a loopback listener that writes down what
// it is sent: nothing connects, so no handshake (with the token in its query) goes out, let alone
// one with header lines of the address's making. The same listener under a clean address does get
// the handshake.
TEST(LiveKitRefusal, ControlCharactersInTheAddressNeverReachTheListener) {
  using namespace std::string_literals;
  // This stub counts accepted connections and keeps every byte it receives.
  lkt::StubServer listener(lkt::StubServer::Kind::recording_tcp);
  const std::string port = std::to_string(listener.port());
  // The `s` suffix makes each literal a std::string that keeps the embedded NUL and what follows
  // it.
  const std::string injected[] = {
      "ws://127.0.0.1\0\r\nX-Injected: yes\r\nX-Other: z:"s + port,
      "ws://127.0.0.1\r\nX-Injected: yes\r\nX-Other: z:"s + port,
      "ws://127.0.0.1:" + port + "/\r\nX-Injected: yes"s,
      "ws://127.0.0.1:" + port + "/?a=\0b"s,
      "ws://127.0.0.1\t:"s + port,
      "ws://127.0.0.1 :"s + port,
      "ws://127.0.0.1:" + port + "/\x7f"s,
      "\nws://127.0.0.1:"s + port,
  };
  lk::RoomOptions options;
  options.connect_timeout = 2s;
  for (const auto& url : injected) {
    auto room = lk::Room::connect(url, "publish-token", options);
    // Reports the byte count rather than the address, whose raw control bytes would garble the
    // failure output.
    ASSERT_FALSE(room.ok()) << url.size() << " bytes";
    EXPECT_NE(all_text(room.error()).find("caractere de controle ou espaço"), std::string::npos)
        << all_text(room.error());
  }
  // No accepted connection means every address was refused before any socket reached the listener.
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_EQ(listener.received(), "");

  auto clean = lk::Room::connect("ws://127.0.0.1:" + port, "publish-token", options);
  // The connection still fails, because the listener never answers the handshake, but the request
  // has gone out.
  ASSERT_FALSE(clean.ok()) << "the listener never answers";
  EXPECT_EQ(listener.accepted(), 1);
  std::string handshake = listener.received();
  // Polls for up to 100 × 50 ms = 5 s until the blank line that ends the HTTP headers has arrived.
  for (int i = 0; i < 100 && handshake.find("\r\n\r\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    handshake = listener.received();
  }
  // rfind with position 0 tests for a prefix: the request line must start with the token in the
  // query.
  EXPECT_EQ(handshake.rfind("GET /rtc?access_token=publish-token&", 0), 0u) << handshake;
  EXPECT_NE(handshake.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << handshake;
  EXPECT_EQ(handshake.find("X-Injected"), std::string::npos) << handshake;
}

TEST(LiveKitRefusal, UntrustedCertificateNamesTheVerificationFailure) {
  lkt::StubServer untrusted(lkt::StubServer::Kind::untrusted_tls);
  auto room = lk::Room::connect("wss://localhost:" + std::to_string(untrusted.port()), "token", {});
  ASSERT_FALSE(room.ok());
  EXPECT_NE(all_text(room.error()).find("certificate"), std::string::npos) << all_text(room.error());
}

// Each test reads the server's settings and gets a room name of its own, so tests never see each
// other's participants. Without the settings it skips or fails.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    auto e = lkt::server_env(&missing);
    if (!e) VORLUNE_SKIP_OR_FAIL() << "needs the local stack: " << missing << " not set";
    server_ = *e;
    room_ = lkt::unique_room("lk-room");
  }
  // An empty secret means the server's real one. Any other secret signs a token the server should
  // refuse.
  std::string token(const std::string& identity, const std::string& secret = "") {
    return lkt::mint_token(server_.api_key, secret.empty() ? server_.api_secret : secret, {identity, room_});
  }
  // A failed join records a non-fatal failure with the error text and returns null, so callers
  // still ASSERT on the result.
  std::shared_ptr<lk::Room> join(const std::string& identity, const std::string& url = "", lk::RoomOptions options = {}) {
    auto room = lk::Room::connect(url.empty() ? server_.ws_url : url, token(identity), options);
    EXPECT_TRUE(room.ok()) << (room.ok() ? "" : room.error().full_text());
    return room.ok() ? room.value() : nullptr;
  }

  // The participant events that arrive within `within`, as "+identity" / "-identity".
  static std::vector<std::string> participant_events(lk::EventStream& events, std::chrono::milliseconds within,
                                                     std::size_t stop_after = SIZE_MAX) {
    // Stops at stop_after events, at the deadline, or on any status but an event, that is timeout
    // or end. Events of other kinds are consumed and dropped.
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + within;
    while (seen.size() < stop_after) {
      // The wait is recomputed each round, so the whole call never waits longer than `within`.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto next = events.next(left);
      if (next.status != lk::EventStream::Status::event) break;
      if (next.event->kind == lk::RoomEventKind::participant_connected) seen.push_back("+" + next.event->participant.identity);
      if (next.event->kind == lk::RoomEventKind::participant_disconnected) seen.push_back("-" + next.event->participant.identity);
    }
    return seen;
  }

  // Waits in 200 ms slices, ignoring other kinds. Returns false on an ended stream or at the
  // deadline.
  static bool wait_for_kind(lk::EventStream& events, lk::RoomEventKind kind, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      auto n = events.next(200ms);
      if (n.status == lk::EventStream::Status::ended) return false;
      if (n.event && n.event->kind == kind) return true;
    }
    return false;
  }

  lkt::ServerEnv server_;
  std::string room_;
};

TEST_F(RoomTest, RefusedTokenIsACleanError) {
  // A token signed with a wrong secret is refused by the server with HTTP 401, which must show in
  // the error.
  auto room = lk::Room::connect(server_.ws_url, token("intruder", "not-the-secret-not-the-secret-xx"));
  ASSERT_FALSE(room.ok());
  EXPECT_NE(all_text(room.error()).find("401"), std::string::npos) << all_text(room.error());
}

TEST_F(RoomTest, JoinsOverTlsWithTheTrustStore) {
  // Only the TLS address may be unset; the fixture has already checked the rest.
  if (server_.wss_url.empty()) VORLUNE_SKIP_OR_FAIL() << "needs the local stack: VORLUNE_LIVEKIT_URL not set";
  auto room = join("tls-user", server_.wss_url);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->connection_state(), lk::ConnectionState::connected);
  EXPECT_FALSE(room->local_participant()->sid().empty());
  EXPECT_TRUE(room->close().ok());
}

TEST_F(RoomTest, ArrivalsAndDeparturesAfterTheJoinAreEvents) {
  auto early = join("early");  // already there when the watcher joins: no arrival
  ASSERT_TRUE(early);
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  auto events = watcher->events();
  // The one remote participant is "early", known from the join.
  EXPECT_EQ(watcher->remote_participants().size(), 1u);

  auto late = join("late");
  ASSERT_TRUE(late);
  // With stop_after 1 the call returns as soon as the arrival is seen, instead of waiting the full
  // 5 s.
  EXPECT_EQ(participant_events(*events, 5s, 1), (std::vector<std::string>{"+late"}));
  ASSERT_TRUE(late->close().ok());
  EXPECT_EQ(participant_events(*events, 5s, 1), (std::vector<std::string>{"-late"}));
  ASSERT_TRUE(early->close().ok());
  EXPECT_EQ(participant_events(*events, 5s, 1), (std::vector<std::string>{"-early"}));
  // Nothing further: no arrival was ever raised for "early".
  EXPECT_TRUE(participant_events(*events, 1500ms).empty());
  EXPECT_TRUE(watcher->close().ok());
}

TEST_F(RoomTest, ParticipantsAtJoinAreThoseAlreadyInTheRoom) {
  auto early = join("early");
  ASSERT_TRUE(early);
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  auto late = join("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(participant_events(*watcher->events(), 5s, 1), (std::vector<std::string>{"+late"}));
  const auto at_join = watcher->participants_at_join();
  ASSERT_EQ(at_join.size(), 1u);
  EXPECT_EQ(at_join[0].identity, "early");
  EXPECT_TRUE(early->participants_at_join().empty());
  (void)late->close();
  (void)early->close();
  (void)watcher->close();
}

TEST_F(RoomTest, RejoinUnderTheSameIdentityIsADepartureThenAnArrival) {
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  auto first = join("guest");
  ASSERT_TRUE(first);
  auto events = watcher->events();
  EXPECT_EQ(participant_events(*events, 5s, 1), (std::vector<std::string>{"+guest"}));
  auto second = join("guest");  // the server replaces the first session
  ASSERT_TRUE(second);
  // The replaced session's departure must come before the new session's arrival, and only one
  // "guest" remains.
  EXPECT_EQ(participant_events(*events, 5s, 2), (std::vector<std::string>{"-guest", "+guest"}));
  EXPECT_EQ(watcher->remote_participants().size(), 1u);
  // The replaced session is told so, and does not fight back with a reconnection.
  EXPECT_TRUE(wait_for_kind(*first->events(), lk::RoomEventKind::disconnected, 5s));
  EXPECT_EQ(first->connection_state(), lk::ConnectionState::disconnected);
  (void)first->close();
  (void)second->close();
  (void)watcher->close();
}

TEST_F(RoomTest, RemovalByTheServerIsADisconnectionWithoutRetries) {
  auto room = join("removed");
  ASSERT_TRUE(room);
  // The server's room service, as an operator would call it.
  const std::string admin = lkt::mint_token(server_.api_key, server_.api_secret, {"admin", room_, false, false, true});
  std::string http = server_.ws_url;
  http.replace(0, 2, "http");
  const std::string body = "{\"room\":\"" + room_ + "\",\"identity\":\"removed\"}";
  // The admin token goes to curl in a file of a private folder: a command line is readable by
  // every local user.
  const auto scratch = vorlune::test_env::private_dir("vorlune-room-admin-");
  ASSERT_FALSE(scratch.empty());
  const auto header = scratch / "authorization";
  // The unnamed ofstream is closed, and its line flushed, at the end of this statement, before
  // curl reads the file.
  std::ofstream(header) << "Authorization: Bearer " << admin << "\n";
  // `-H @file` makes curl read the header from the file, and every argument is quoted for the
  // shell. The command gets 20 s.
  lkt::run_command("curl -sf -X POST -H 'Content-Type: application/json' -H @" + lkt::shell_quote(header.string()) +
                       " -d " + lkt::shell_quote(body) + " " +
                       lkt::shell_quote(http + "/twirp/livekit.RoomService/RemoveParticipant"),
                   std::chrono::seconds(20));
  // The file holding the admin token is removed as soon as curl is done.
  std::filesystem::remove_all(scratch);
  auto events = room->events();
  bool disconnected = false, retried = false;
  // Watches the whole 5 s rather than stopping at the disconnection, so a reconnection attempt
  // after it is still caught.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    auto n = events->next(200ms);
    if (!n.event) continue;
    if (n.event->kind == lk::RoomEventKind::disconnected) disconnected = true;
    if (n.event->kind == lk::RoomEventKind::reconnecting) retried = true;
  }
  EXPECT_TRUE(disconnected);
  EXPECT_FALSE(retried);
  EXPECT_EQ(room->connection_state(), lk::ConnectionState::disconnected);
  EXPECT_TRUE(room->close().ok());
  // Once closed, the stream must report its end within 2 s.
  EXPECT_EQ(events->next(2s).status, lk::EventStream::Status::ended);
}

// Our threads and libwebrtc's, leaving out its detached host-name resolvers: they wait in
// getaddrinfo for the server's public STUN names and end on their own when the lookup does.
int thread_count() {
  int n = 0;
  // The bool adds 1 for every thread not named AsyncResolver.
  for (const auto& thread : lkt::own_threads()) n += thread.name != "AsyncResolver";
  return n;
}

TEST_F(RoomTest, RoomsComeAndGoWithoutLeavingThreadsBehind) {
  // Each round joins, publishes screen video and its audio, feeds them for 300 ms, then releases
  // the room. Even rounds close it first.
  auto run = [&](int i) {
    auto room = join("cycle-" + std::to_string(i));
    ASSERT_TRUE(room);
    auto video = lk::create_raw_video_source(320, 240, {true, true});
    auto audio = lk::create_audio_source({}, 48000, 2, 1000).value();
    lk::TrackPublishOptions vo, ao;
    vo.source = lk::TrackSource::screen_share;
    ao.source = lk::TrackSource::screen_share_audio;
    auto screen = lk::LocalVideoTrack::create("screen", video);
    ASSERT_TRUE(room->local_participant()->publish_track(screen, vo).ok());
    ASSERT_TRUE(room->local_participant()->publish_track(lk::LocalAudioTrack::create("screen_audio", audio), ao).ok());
    lkt::PublisherLoop loop(video, audio, {320, 240, 15, lkt::CounterMode::frame_index, 440});
    std::this_thread::sleep_for(300ms);
    if (i % 2 == 0) {
      ASSERT_TRUE(room->close().ok());
    }
    // Odd rounds just drop the room: releasing it closes it too. The track outlives both.
    room.reset();
    // Once the room is gone the track no longer has a server sid.
    EXPECT_TRUE(screen->sid().empty());
  };
  // Round 0 runs before the baseline is taken, so threads that only start with the first room
  // count in it.
  run(0);
  const int baseline = thread_count();
  for (int i = 1; i <= 4; ++i) run(i);
  // Four more rounds must leave no more threads than after the first.
  EXPECT_LE(thread_count(), baseline);
}

TEST_F(RoomTest, APreEncodedSourceIsOnlyPublishedAsH264) {
  auto room = join("publisher");
  ASSERT_TRUE(room);
  // An encoded source refuses VP8 with an error naming H.264, and the same track then publishes as
  // H.264.
  auto track = lk::LocalVideoTrack::create("screen", lk::create_encoded_video_source(640, 360, {}));
  lk::TrackPublishOptions options;
  options.video_codec = lk::PublishCodec::vp8;
  auto refused = room->local_participant()->publish_track(track, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full_text().find("H.264"), std::string::npos) << refused.error().full_text();
  options.video_codec = lk::PublishCodec::h264;
  EXPECT_TRUE(room->local_participant()->publish_track(track, options).ok());
  EXPECT_TRUE(room->close().ok());
}

TEST_F(RoomTest, SenderStatisticsHoldANominatedPairWithARoundTripTime) {
  auto room = join("publisher");
  ASSERT_TRUE(room);
  auto video = lk::create_raw_video_source(640, 360, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  EXPECT_FALSE(track->sender_stats(1s).ok()) << "an unpublished track has no sender";
  lk::TrackPublishOptions options;
  options.video_codec = lk::PublishCodec::h264;
  options.source = lk::TrackSource::screen_share;
  options.simulcast = false;
  ASSERT_TRUE(room->local_participant()->publish_track(track, options).ok());
  lkt::PublisherLoop loop(video, nullptr, {640, 360, 15, lkt::CounterMode::frame_index, 0});

  double rtt = 0;
  bool outbound = false;
  std::string pairs;  // what the last report said of its candidate pairs, for a failure
  // Polls every 500 ms, for at most 20 s, until a nominated pair has a round trip and the encoder
  // has produced frames.
  for (int i = 0; i < 40 && (rtt <= 0 || !outbound); ++i) {
    std::this_thread::sleep_for(500ms);
    auto stats = track->sender_stats();
    ASSERT_TRUE(stats.ok()) << stats.error().full_text();
    // Cleared each round, so a failure shows only the last report's pairs.
    pairs.clear();
    for (const auto& e : *stats) {
      if (e.type == "candidate-pair") {
        pairs += e.id + " nominated=" + std::to_string(e.get_bool("nominated")) + " state=" + e.get_string("state") +
                 " rtt=" + std::to_string(e.get_number("currentRoundTripTime")) + "\n";
      }
      if (e.type == "candidate-pair" && e.get_bool("nominated") && e.get_number("currentRoundTripTime") > 0) {
        rtt = e.get_number("currentRoundTripTime");
      }
      if (e.type == "outbound-rtp" && e.get_number("framesEncoded") > 0) outbound = true;
    }
  }
  EXPECT_GT(rtt, 0.0) << pairs;
  // The standard statistic is in seconds, so a local server must answer in under one.
  EXPECT_LT(rtt, 1.0);
  EXPECT_TRUE(outbound);
  EXPECT_TRUE(room->close().ok());
  EXPECT_FALSE(track->sender_stats(1s).ok()) << "a closed room's track has no sender";
}

// Standard error into a file while it lives: what libwebrtc's log sink writes there.
class StderrCapture {
 public:
  // tmpfile gives an anonymous file. Standard error is flushed before dup2 so earlier buffered
  // output still reaches the real one.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Everything written so far; standard error is back where it was after the first call.
  std::string text() {
    // Restores first, which flushes standard error into the file before it is read back from the
    // start.
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ means standard error is already back, so text() followed by the destructor
    // restores only once.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// Splits the text on '\n', including a last line without one, and keeps each matching line once
// even if several needles match it.
std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    for (const auto& n : needles) {
      if (line.find(n) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
    at = end + 1;
  }
  return found;
}

// Over a link that loses 3 % of what the publisher sends (libwebrtc's own emulated link, after
// the pacer), the server's NACKs are answered: every retransmission of a full packet is built
// and sent, and libwebrtc logs none of the warnings that mean media is lost.
TEST_F(RoomTest, OverALossyLinkEveryRetransmissionIsSentAndNoMediaIsLoggedAsLost) {
  lk::RoomOptions options;
  // The field trial makes libwebrtc drop 3 % of outgoing packets itself, with no network change.
  options.extra_field_trials = "WebRTC-FakeNetworkSendConfig/loss_percent:3/";
  // Capture starts before the join, so libwebrtc's log from the whole session lands in the file.
  StderrCapture captured;
  auto room = join("publisher", "", options);
  ASSERT_TRUE(room);
  auto video = lk::create_raw_video_source(1280, 720, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  lk::TrackPublishOptions publish;
  publish.video_codec = lk::PublishCodec::h264;
  publish.source = lk::TrackSource::screen_share;
  publish.simulcast = false;
  publish.video_encoding = lk::VideoEncoding{3'000'000, 30};
  ASSERT_TRUE(room->local_participant()->publish_track(track, publish).ok());
  lkt::PublisherLoop::Options loop_options{1280, 720, 30, lkt::CounterMode::frame_index, 0};
  loop_options.noise_percent = 20;
  lkt::PublisherLoop loop(video, nullptr, loop_options);
  // Twelve seconds of 30 fps video give enough packets for the ratios below to mean something.
  std::this_thread::sleep_for(12s);
  double nacks = 0, retransmitted = 0, sent = 0, lost = 0;
  auto stats = track->sender_stats();
  ASSERT_TRUE(stats.ok()) << stats.error().full_text();
  for (const auto& e : *stats) {
    // Sums every report of each kind, whatever the number of streams.
    if (e.type == "remote-inbound-rtp") lost += e.get_number("packetsLost");
    if (e.type != "outbound-rtp") continue;
    nacks += e.get_number("nackCount");
    retransmitted += e.get_number("retransmittedPacketsSent");
    sent += e.get_number("packetsSent");
  }
  // The room closes before the log is read, so warnings up to the close are included.
  EXPECT_TRUE(room->close().ok());
  const std::string log = captured.text();
  std::printf("packets sent %.0f, NACKs received %.0f, packets retransmitted %.0f, lost for the server %.0f\n", sent,
              nacks, retransmitted, lost);
  EXPECT_GT(nacks, 0) << "the server asked for nothing: was anything lost?";
  // At 3 % loss about 3 in 100 sent are asked for again (some twice, when the retransmission is lost too);
  // a third of that, for a busy machine that sends few packets.
  EXPECT_GT(retransmitted, sent * 0.01) << "sent " << sent << ", NACKs " << nacks;
  // What the server's last report still counts as lost: repaired packets are not.
  EXPECT_LE(lost, sent * 0.002) << "sent " << sent << ", retransmitted " << retransmitted;
  const auto failed = lines_with(log, {"Failed resending RTP packet", "not enough space in buffer"});
  // gtest evaluates the streamed message only when the expectation fails, that is when failed is
  // not empty, so front() has a line to return.
  EXPECT_TRUE(failed.empty()) << failed.size() << " lines, the first: " << failed.front();
}

TEST_F(RoomTest, CloseEndsTheEventStreamAndTheRemoteSeesTheTracksGo) {
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  auto room = join("publisher");
  ASSERT_TRUE(room);
  auto video = lk::create_raw_video_source(320, 240, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  lk::TrackPublishOptions options;
  options.source = lk::TrackSource::screen_share;
  auto pub = room->local_participant()->publish_track(track, options);
  ASSERT_TRUE(pub.ok()) << pub.error().full_text();

  auto watcher_events = watcher->events();
  bool published = false;
  // Waits up to 5 s for the watcher to see this very publication, matched by its sid.
  for (auto end = std::chrono::steady_clock::now() + 5s; !published && std::chrono::steady_clock::now() < end;) {
    auto n = watcher_events->next(500ms);
    if (n.event && n.event->kind == lk::RoomEventKind::track_published && n.event->track_sid == pub->sid) published = true;
  }
  EXPECT_TRUE(published);

  auto events = room->events();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(room->close().ok());
  // Close must finish within 5 s, and a second close must also succeed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(room->close().ok()) << "a second close does nothing";
  // The stream drains what is left, then ends, with no participant events from the close.
  for (;;) {
    auto n = events->next(2s);
    // A 2 s timeout fails the test: after close, the stream must drain and end promptly.
    ASSERT_NE(n.status, lk::EventStream::Status::timeout);
    if (n.status == lk::EventStream::Status::ended) break;
    EXPECT_NE(n.event->kind, lk::RoomEventKind::participant_disconnected);
  }
  // Publishing on a closed room fails even with a track that was valid before.
  EXPECT_FALSE(room->local_participant()->publish_track(track, options).ok());

  bool gone = false;
  // The watcher must still see the publisher leave within 5 s.
  for (auto end = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < end;) {
    auto n = watcher_events->next(500ms);
    if (n.event && n.event->kind == lk::RoomEventKind::participant_disconnected &&
        n.event->participant.identity == "publisher") {
      gone = true;
    }
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(watcher->close().ok());
}

TEST_F(RoomTest, ALostSignallingConnectionIsResumedWithoutLosingTheSession) {
  // The signalling goes through a proxy we can cut; the media goes to the server directly.
  const auto colon = server_.ws_url.rfind(':');
  const int server_port = std::stoi(server_.ws_url.substr(colon + 1));
  // The proxy forwards to the server's port. Only the publisher connects through it, so only its
  // signalling can be cut.
  lkt::TcpProxy proxy("127.0.0.1", server_port);
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  auto room = join("publisher", "ws://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(room);
  auto video = lk::create_raw_video_source(320, 240, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  lk::TrackPublishOptions options;
  options.source = lk::TrackSource::screen_share;
  ASSERT_TRUE(room->local_participant()->publish_track(track, options).ok());
  lkt::PublisherLoop loop(video, nullptr, {320, 240, 15, lkt::CounterMode::frame_index, 0});
  const std::string sid_before = room->local_participant()->sid();
  auto events = room->events();
  auto watcher_events = watcher->events();
  (void)participant_events(*watcher_events, 3s, 1);  // the publisher's arrival

  // Someone leaves while the publisher's signalling is down: the full list after the
  // resumption no longer names them, which is a departure.
  auto leaver = join("leaver");
  ASSERT_TRUE(leaver);
  EXPECT_EQ(participant_events(*events, 5s, 1), (std::vector<std::string>{"+leaver"}));
  // The leaver closes while the publisher's signalling is down, so the departure can only come
  // from the list sent on resumption.
  proxy.cut();
  (void)leaver->close();
  std::vector<std::string> departures;
  std::vector<std::pair<lk::RoomEventKind, bool>> seen;
  // Records each reconnecting and reconnected event with its full flag, collects departures, and
  // stops at the first reconnected event.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto n = events->next(500ms);
    if (!n.event) continue;
    if (n.event->kind == lk::RoomEventKind::reconnecting || n.event->kind == lk::RoomEventKind::reconnected) {
      seen.emplace_back(n.event->kind, n.event->full_reconnect);
    }
    if (n.event->kind == lk::RoomEventKind::participant_disconnected) departures.push_back("-" + n.event->participant.identity);
    if (n.event->kind == lk::RoomEventKind::reconnected) break;
  }
  // The departure may follow the reconnected event, so it gets a further 6 s.
  if (departures.empty()) departures = participant_events(*events, 6s, 1);
  EXPECT_EQ(departures, (std::vector<std::string>{"-leaver"}));
  const std::vector<std::pair<lk::RoomEventKind, bool>> expected = {{lk::RoomEventKind::reconnecting, false},
                                                                     {lk::RoomEventKind::reconnected, false}};
  // Exactly one resumption, begun and finished, with no full reconnection.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(room->connection_state(), lk::ConnectionState::connected);
  EXPECT_EQ(room->local_participant()->sid(), sid_before) << "a resumption keeps the session";
  EXPECT_TRUE(track->sender_stats().ok());
  // The others never saw us leave.
  for (const auto& e : participant_events(*watcher_events, 2s)) EXPECT_NE(e, "-publisher");
  EXPECT_TRUE(room->close().ok());
  EXPECT_TRUE(watcher->close().ok());
}

TEST_F(RoomTest, AFullReconnectionDepartsEveryoneAndTheServersListBringsThemBack) {
  const auto colon = server_.ws_url.rfind(':');
  lkt::TcpProxy proxy("127.0.0.1", std::stoi(server_.ws_url.substr(colon + 1)));
  auto watcher = join("watcher");
  ASSERT_TRUE(watcher);
  lk::RoomOptions options;
  // Two resumptions, matching the two refusals below, so the third attempt is the full
  // reconnection.
  options.resume_attempts = 2;
  options.connect_timeout = 5s;  // a stalled attempt gives way sooner on a loaded machine
  auto connected = lk::Room::connect("ws://127.0.0.1:" + std::to_string(proxy.port()), token("publisher"), options);
  ASSERT_TRUE(connected.ok()) << connected.error().full_text();
  auto room = connected.value();
  auto video = lk::create_raw_video_source(320, 240, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  lk::TrackPublishOptions publish;
  publish.source = lk::TrackSource::screen_share;
  ASSERT_TRUE(room->local_participant()->publish_track(track, publish).ok());
  const std::string first_sid = track->sid();
  auto events = room->events();

  // Refusals are set before the cut, so both resumption attempts hit them.
  proxy.refuse_next(2);  // both resumption attempts fail
  proxy.cut();
  std::vector<std::string> seen;
  for (auto end = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < end;) {
    auto n = events->next(500ms);
    if (!n.event) continue;
    const auto& e = *n.event;
    if (e.kind == lk::RoomEventKind::reconnecting) seen.push_back(e.full_reconnect ? "reconnecting(full)" : "reconnecting");
    if (e.kind == lk::RoomEventKind::participant_connected) seen.push_back("+" + e.participant.identity);
    if (e.kind == lk::RoomEventKind::participant_disconnected) seen.push_back("-" + e.participant.identity);
    if (e.kind == lk::RoomEventKind::reconnected) {
      seen.push_back(e.full_reconnect ? "reconnected(full)" : "reconnected");
      break;
    }
  }
  // A full reconnection first departs the watcher and then brings it back from the server's list,
  // before reconnected(full).
  EXPECT_EQ(seen, (std::vector<std::string>{"reconnecting", "reconnecting(full)", "-watcher", "+watcher",
                                            "reconnected(full)"}));
  // The track is published again under a new sid, and stays visible to the others.
  for (int i = 0; i < 50 && (track->sid().empty() || track->sid() == first_sid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(track->sid().empty());
  EXPECT_NE(track->sid(), first_sid);
  EXPECT_EQ(room->remote_participants().size(), 1u);
  EXPECT_TRUE(room->close().ok());
  EXPECT_TRUE(watcher->close().ok());
}

}  // namespace
