// Local tracks: a name and a source; the room that publishes one fills in its sid and sender.

#include <atomic>
#include <random>

#include "internal.hpp"

namespace vorlune::livekit {

namespace {

std::string new_track_cid() {
  std::random_device rd;
  // A fixed prefix is followed by two draws of std::random_device, each written in decimal, giving
  // the track a client-side id.
  return "TR_vl" + std::to_string(rd()) + std::to_string(rd());
}

class VideoTrack final : public LocalVideoTrack, public WithInternals<LocalTrackInternals> {
 public:
  // Fills in the internals that the publishing room reads: kind, name, a fresh cid and the source.
  // sid and sender stay empty here.
  VideoTrack(std::string name, std::shared_ptr<VideoSource> source) {
    internals_.kind = TrackKind::video;
    internals_.name = std::move(name);
    internals_.cid = new_track_cid();
    internals_.video = std::move(source);
  }
  TrackKind kind() const override { return TrackKind::video; }
  const std::string& name() const override { return internals_.name; }
  // Copied out under the mutex that guards sid, room and sender.
  std::string sid() const override {
    std::lock_guard lock(internals_.mutex);
    return internals_.sid;
  }

  Result<std::vector<StatsEntry>> sender_stats(std::chrono::milliseconds timeout) override {
    std::shared_ptr<RoomCore> room;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    {
      std::lock_guard lock(internals_.mutex);
      room = internals_.room.lock();
      sender = internals_.sender;
    }
    // The track is not yet published, or its room is gone because the weak reference expired, so
    // an error is returned instead of stats.
    if (!room || !sender) return Error("a trilha de vídeo não está publicada (sem RTP sender)");
    return room_sender_stats(*room, std::move(sender), timeout);
  }
};

class AudioTrack final : public LocalAudioTrack, public WithInternals<LocalTrackInternals> {
 public:
  AudioTrack(std::string name, std::shared_ptr<AudioSource> source) {
    internals_.kind = TrackKind::audio;
    internals_.name = std::move(name);
    internals_.cid = new_track_cid();
    internals_.audio = std::move(source);
  }
  TrackKind kind() const override { return TrackKind::audio; }
  const std::string& name() const override { return internals_.name; }
  std::string sid() const override {
    std::lock_guard lock(internals_.mutex);
    return internals_.sid;
  }

};

}  // namespace

// Both factories return the concrete track behind its public interface; the caller owns it through
// the shared pointer.
std::shared_ptr<LocalVideoTrack> LocalVideoTrack::create(std::string name, std::shared_ptr<VideoSource> source) {
  return std::make_shared<VideoTrack>(std::move(name), std::move(source));
}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create(std::string name, std::shared_ptr<AudioSource> source) {
  return std::make_shared<AudioTrack>(std::move(name), std::move(source));
}

}  // namespace vorlune::livekit
