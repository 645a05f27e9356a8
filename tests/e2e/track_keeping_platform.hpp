/*
 * Wraps a session platform so that every room it connects is a TrackKeepingRoom, and each such
 * room reports its successfully published video tracks to one TrackKeeper shared with the caller.
 * All other calls go straight to the inner platform or room and return its results unchanged. The
 * driver builds the keeper first, hands it to the platform, and later reads the last track from
 * the keeper. The keeper's mutex lets that read run on a different thread from the publish.
 */
#pragma once
// A platform that forwards everything to another and keeps the last published video track, so
// that the driver can read the sender's own statistics (frames sent) beside the session.

#include <memory>
#include <mutex>
#include <utility>

#include "vorlune/session/platform.hpp"

namespace vorlune::e2e {

// Holds at most one track; each keep replaces the previous one, so after several publishes only
// the latest is visible.
class TrackKeeper {
 public:
  void keep(std::shared_ptr<session::VideoTrack> track) {
    std::lock_guard lock(mutex_);
    track_ = std::move(track);
  }
  // Returns a copy of the shared pointer taken under the lock; it is null until the first
  // successful publish.
  std::shared_ptr<session::VideoTrack> last() const {
    std::lock_guard lock(mutex_);
    return track_;
  }

 private:
  // Mutable so that the const reader can still lock it.
  mutable std::mutex mutex_;
  std::shared_ptr<session::VideoTrack> track_;
};

class TrackKeepingRoom final : public session::Room {
 public:
  TrackKeepingRoom(std::shared_ptr<session::Room> inner, std::shared_ptr<TrackKeeper> keeper)
      : inner_(std::move(inner)), keeper_(std::move(keeper)) {}
  std::uint32_t participants_at_join() const override { return inner_->participants_at_join(); }
  std::unique_ptr<session::RoomEvents> take_events() override { return inner_->take_events(); }
  Result<std::shared_ptr<session::VideoTrack>> publish_video(const session::VideoSource& source,
                                                             const session::VideoPublishOptions& options) override {
    auto track = inner_->publish_video(source, options);
    // Only a successful publish is recorded; on failure the earlier track stays and the error is
    // returned untouched.
    if (track) keeper_->keep(track.value());
    return track;
  }
  Result<void> publish_audio(const std::shared_ptr<media::AudioSource>& source) override {
    return inner_->publish_audio(source);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<session::Room> inner_;
  std::shared_ptr<TrackKeeper> keeper_;
};

class TrackKeepingPlatform final : public session::Platform {
 public:
  TrackKeepingPlatform(std::shared_ptr<session::Platform> inner, std::shared_ptr<TrackKeeper> keeper)
      : inner_(std::move(inner)), keeper_(std::move(keeper)) {}
  std::unique_ptr<http::Client> http_client() override { return inner_->http_client(); }
  Result<void> check_room_url(const std::string& url) override { return inner_->check_room_url(url); }
  Result<std::shared_ptr<session::Room>> connect_room(const std::string& url, const std::string& token) override {
    auto room = inner_->connect_room(url, token);
    // A failed connect passes its error through without wrapping anything.
    if (!room) return std::move(room).error();
    return std::shared_ptr<session::Room>(std::make_shared<TrackKeepingRoom>(std::move(room).value(), keeper_));
  }
  Result<session::ResolvedSource> resolve_source(std::optional<std::int64_t> window_id) override {
    return inner_->resolve_source(window_id);
  }
  bool probe_cuda() override { return inner_->probe_cuda(); }
  Result<session::VideoSource> create_video_source(std::uint32_t width, std::uint32_t height,
                                                   bool software_encoder) override {
    return inner_->create_video_source(width, height, software_encoder);
  }
  Result<std::shared_ptr<media::AudioSource>> create_audio_source() override { return inner_->create_audio_source(); }
  Result<void> start_video_capture(session::VideoCaptureStart params) override {
    return inner_->start_video_capture(std::move(params));
  }
  Result<void> start_audio_capture(session::AudioCaptureStart params) override {
    return inner_->start_audio_capture(std::move(params));
  }

 private:
  std::shared_ptr<session::Platform> inner_;
  std::shared_ptr<TrackKeeper> keeper_;
};

}  // namespace vorlune::e2e
