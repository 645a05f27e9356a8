/*
 * A scriptable platform for session tests. Public fields set before a start decide what the web
 * service answers, whether a join or a publication fails, throws or waits on a future, and which
 * source is resolved; other fields record what the session did. The platform hands out FakeHttp
 * clients that log every post into a vector it shares with them, under a shared mutex. Its rooms
 * take their events from a FakeEvents queue that the test pushes into. FakeRoom counts
 * publications in a PublishingRooms object that several rooms can share, and each capture start is
 * kept with its stop flag so that a test can check that every capture was told to stop.
 */
#pragma once
// A scriptable platform for session tests: web service answers, room, sources and capture starts.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorlune/session/stream_args.hpp"
#include "vorlune/livekit/livekit.hpp"
#include "vorlune/session/platform.hpp"

namespace vorlune::session::testing {

// The arguments of a stream on window 77 of the fake platform.
inline session::StartStreamArgs sample_args() {
  session::StartStreamArgs args;
  args.slug = "k3x9ab";
  args.owner_secret = "s3cr3t";
  args.app_url = "https://web.test";
  args.livekit_url = "wss://lk.test";
  args.fps = 30;
  args.degradation = "maintain-resolution";
  // This matches the handle of the default source that FakePlatform resolves.
  args.window_id = 77;
  args.max_bitrate_bps = 8'000'000;
  return args;
}

struct RecordedPost {
  std::string url, header_name, header_value;
};

class FakeHttp : public http::Client {
 public:
  using Answer = std::function<Result<http::Response>(const std::string& url)>;
  // The log and the mutex are shared with FakePlatform, so recorded_posts sees what every client
  // it created has logged.
  FakeHttp(std::shared_ptr<std::vector<RecordedPost>> log, std::shared_ptr<std::mutex> mutex, Answer answer)
      : log_(std::move(log)), mutex_(std::move(mutex)), answer_(std::move(answer)) {}
  Result<http::Response> post(const std::string& url, std::string_view name, std::string_view value) override {
    {
      std::lock_guard lock(*mutex_);
      // The post is logged before its answer is computed, so a post whose answer blocks is already
      // visible to the test.
      log_->push_back({url, std::string(name), std::string(value)});
    }
    // The answer runs outside the lock, so a blocking answer does not keep other clients from
    // logging.
    return answer_(url);
  }

 private:
  std::shared_ptr<std::vector<RecordedPost>> log_;
  std::shared_ptr<std::mutex> mutex_;
  Answer answer_;
};

class FakeEvents : public RoomEvents {
 public:
  void push(RoomEvent e) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(e));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }
  // Queued events are handed out before End, so events pushed before end() are still delivered. A
  // wait that runs out with nothing queued and no end gives Timeout.
  Next next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    if (!queue_.empty()) {
      auto e = queue_.front();
      queue_.pop_front();
      return e;
    }
    if (ended_) return End{};
    return Timeout{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RoomEvent> queue_;
  bool ended_ = false;
};

// How long a statistics request takes, and how many are waiting now.
struct StatsDelay {
  std::chrono::milliseconds delay{0};
  // Counts the sender_stats calls that are sleeping right now.
  std::atomic<int> waiting{0};
};

class FakeTrack : public VideoTrack {
 public:
  explicit FakeTrack(std::shared_ptr<StatsDelay> stats) : stats_(std::move(stats)) {}
  // Each call sleeps for the current delay and then reports the same single candidate-pair entry.
  Result<std::vector<StatsEntry>> sender_stats() override {
    ++stats_->waiting;
    std::this_thread::sleep_for(stats_->delay);  // a media stack that answers late
    --stats_->waiting;
    return std::vector<StatsEntry>{{"candidate-pair", true, 0.0125}};
  }

 private:
  std::shared_ptr<StatsDelay> stats_;
};

// Rooms with published tracks that are not closed yet, across the rooms that share it.
struct PublishingRooms {
  std::mutex mutex;
  int now = 0, most = 0;
  // now counts rooms that have published and are not yet closed. most keeps the highest value that
  // now has reached, so 2 means two rooms published at the same time.
  void published() {
    std::lock_guard lock(mutex);
    most = std::max(most, ++now);
  }
  void closed() {
    std::lock_guard lock(mutex);
    --now;
  }
  int most_at_once() {
    std::lock_guard lock(mutex);
    return most;
  }
};

class FakeRoom : public Room {
 public:
  // Each room starts with its own counter. A test assigns one object to several rooms to count
  // over all of them.
  std::shared_ptr<PublishingRooms> publishing = std::make_shared<PublishingRooms>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<StatsDelay> stats = std::make_shared<StatsDelay>();
  std::optional<Error> video_failure, audio_failure;
  // close still marks the room closed and ends its events before it throws.
  bool close_throws = false;  // after it has closed, as a platform error escaping would
  std::atomic<bool> closed{false};
  std::atomic<int> published{0};
  VideoPublishOptions video_options;
  std::uint32_t already_there = 0;  // remote participants in the join answer
  // Set: the video publication waits for it, as with a server slow to answer the offer.
  std::optional<std::shared_future<void>> video_held;
  std::atomic<int> video_publications_begun{0};

  std::uint32_t participants_at_join() const override { return already_there; }
  // Every call returns a new handle onto the same queue, so events pushed into `events` reach
  // whichever handle the session took.
  std::unique_ptr<RoomEvents> take_events() override {
    struct Handle : RoomEvents {
      std::shared_ptr<FakeEvents> inner;
      Next next(std::chrono::milliseconds t) override { return inner->next(t); }
    };
    auto h = std::make_unique<Handle>();
    h->inner = events;
    return h;
  }
  Result<std::shared_ptr<VideoTrack>> publish_video(const VideoSource&, const VideoPublishOptions& o) override {
    video_options = o;
    // The options and the begun count are recorded before the hold, so a test can tell that a
    // publication has started while it is held.
    ++video_publications_begun;
    if (video_held) video_held->wait();
    // A failure returns before the count, so a failed publication leaves `published` unchanged.
    if (video_failure) return *video_failure;
    count_publication();
    return std::shared_ptr<VideoTrack>(std::make_shared<FakeTrack>(stats));
  }
  Result<void> publish_audio(const std::shared_ptr<media::AudioSource>&) override {
    if (audio_failure) return *audio_failure;
    count_publication();
    return {};
  }
  void close() override {
    // The exchange lets only the first close take the room out of the shared count, and only if
    // the room had published. The events end on every close.
    if (!closed.exchange(true) && published > 0) publishing->closed();
    events->end();
    if (close_throws) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }

 private:
  void count_publication() {
    // Only the room's first publication, video or audio, counts the room as publishing.
    if (published++ == 0) publishing->published();
  }
};

class FakeRawSource : public media::RawVideoSource {
 public:
  // Always returns null, so the software path is given no buffers.
  std::shared_ptr<media::I420Buffer> make_i420(std::uint32_t, std::uint32_t) override { return nullptr; }
  void push_i420(std::shared_ptr<media::I420Buffer>, std::int64_t) override {}
};
class FakeEncodedSource : public media::EncodedVideoSource {
 public:
  std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
  bool take_keyframe_request() override { return false; }
  void push_encoded(media::EncodedFrame) override {}
};
class FakeAudioSource : public media::AudioSource {
 public:
  // Each audio chunk is reported done at once, with true.
  void capture_frame(media::AudioChunk, std::function<void(bool)> done) override { done(true); }
};

class FakePlatform : public Platform {
 public:
  // Scripted behaviour.
  FakeHttp::Answer http_answer = [](const std::string&) -> Result<http::Response> {
    // By default every post is answered with status 200 and a token.
    return http::Response{200, R"({"token":"tok"})"};
  };
  std::optional<Error> connect_failure;
  bool connect_throws = false;  // as when a thread the client needs cannot be created
  // Set: the join waits for it, as with a LiveKit that takes the connection and does not answer.
  std::optional<std::shared_future<void>> connect_held;
  // Set: only the first join waits for it.
  std::optional<std::shared_future<void>> first_connect_held;
  std::atomic<int> connects{0};
  // The rooms of the second, third … join; the first join, and any beyond these, get `room`.
  std::vector<std::shared_ptr<FakeRoom>> later_rooms;
  // The default is a window whose handle matches sample_args. A test may replace it with an Error
  // to make resolution fail, or with another source before a switch.
  Result<ResolvedSource> source =
      ResolvedSource{.kind = media::CaptureKind::window, .handle = 77, .width = 1280, .height = 722, .pid = 4242};
  bool cuda = false;
  std::optional<Error> video_thread_failure, audio_thread_failure;

  // Observations.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<RecordedPost>> posts = std::make_shared<std::vector<RecordedPost>>();
  std::shared_ptr<FakeRoom> room = std::make_shared<FakeRoom>();
  std::string connected_token;
  std::vector<VideoCaptureStart> video_starts;
  std::vector<AudioCaptureStart> audio_starts;
  std::vector<std::optional<std::int64_t>> resolved;

  std::unique_ptr<http::Client> http_client() override {
    return std::make_unique<FakeHttp>(posts, mutex, http_answer);
  }
  // The real client's address checks, so that an address the fake takes is one the client takes.
  Result<void> check_room_url(const std::string& url) override { return livekit::check_server_url(url); }
  Result<std::shared_ptr<Room>> connect_room(const std::string&, const std::string& token) override {
    // The count rises before any hold, so waiting on `connects` shows that a join has begun even
    // while it is held.
    const int nth = ++connects;
    if (connect_held) connect_held->wait();
    // Only join number 1 waits on first_connect_held; every join waits on connect_held.
    if (first_connect_held && nth == 1) first_connect_held->wait();
    std::lock_guard lock(*mutex);
    // The token is recorded under the mutex before any throw or failure, so it is set even for a
    // failed join.
    connected_token = token;
    if (connect_throws) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (connect_failure) return *connect_failure;
    // Join n, for n of 2 or more, gets later_rooms[n-2]. For example, with one later room, join 2
    // gets that room and join 3 falls back to `room`.
    if (nth >= 2 && static_cast<std::size_t>(nth - 2) < later_rooms.size()) return std::shared_ptr<Room>(later_rooms[nth - 2]);
    return std::shared_ptr<Room>(room);
  }
  // Each resolution records the requested id, an empty one included, and returns whatever `source`
  // holds at that moment.
  Result<ResolvedSource> resolve_source(std::optional<std::int64_t> window_id) override {
    std::lock_guard lock(*mutex);
    resolved.push_back(window_id);
    return source;
  }
  bool probe_cuda() override { return cuda; }
  Result<VideoSource> create_video_source(std::uint32_t, std::uint32_t, bool software) override {
    // The software flag selects a raw I420 source; otherwise the source is an encoded one.
    if (software) return VideoSource(std::make_shared<FakeRawSource>());
    return VideoSource(std::make_shared<FakeEncodedSource>());
  }
  Result<std::shared_ptr<media::AudioSource>> create_audio_source() override {
    return std::shared_ptr<media::AudioSource>(std::make_shared<FakeAudioSource>());
  }
  Result<void> start_video_capture(VideoCaptureStart params) override {
    std::lock_guard lock(*mutex);
    // A failing start is not recorded, so the start counts and the stop checks include only
    // captures that started.
    if (video_thread_failure) return *video_thread_failure;
    video_starts.push_back(std::move(params));
    return {};
  }
  Result<void> start_audio_capture(AudioCaptureStart params) override {
    std::lock_guard lock(*mutex);
    if (audio_thread_failure) return *audio_thread_failure;
    audio_starts.push_back(std::move(params));
    return {};
  }

  std::vector<RecordedPost> recorded_posts() const {
    std::lock_guard lock(*mutex);
    return *posts;
  }
  std::size_t video_start_count() const {
    std::lock_guard lock(*mutex);
    return video_starts.size();
  }
  std::size_t audio_start_count() const {
    std::lock_guard lock(*mutex);
    return audio_starts.size();
  }
  // Every capture stop flag handed out so far is set: no capture thread is left running.
  bool all_capture_stopped() const {
    std::lock_guard lock(*mutex);
    for (const auto& v : video_starts)
      if (!v.stop->load()) return false;
    for (const auto& a : audio_starts)
      if (!a.stop->load()) return false;
    return true;
  }
};

}  // namespace vorlune::session::testing
