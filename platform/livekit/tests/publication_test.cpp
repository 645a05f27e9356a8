// What a publication asks of the server and of the transceiver, without either.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "publication.hpp"

namespace lk = vorlune::livekit;
namespace wire = vorlune::livekit::wire;

namespace {

// Builds a capability that sets only the name and the format parameters. Every other field keeps
// its default, which is all the preference functions under test look at here.
webrtc::RtpCodecCapability codec(const std::string& name, std::map<std::string, std::string> parameters = {}) {
  webrtc::RtpCodecCapability c;
  c.name = name;
  c.parameters = std::move(parameters);
  return c;
}

// "H264/1/42001f" for H.264 (packetization mode, profile), else the name.
std::vector<std::string> names(const std::vector<webrtc::RtpCodecCapability>& codecs) {
  std::vector<std::string> out;
  for (const auto& c : codecs) {
    std::string n = c.name;
    // `at` throws std::out_of_range when an H264 entry lacks either parameter, so every H264
    // fixture must carry both packetization-mode and profile-level-id.
    if (c.name == "H264") n += "/" + c.parameters.at("packetization-mode") + "/" + c.parameters.at("profile-level-id");
    out.push_back(n);
  }
  return out;
}

using Names = std::vector<std::string>;

// The available list puts VP8 first and the preferred H264 variant last, so a preference that kept
// the input order would fail both expectations.
TEST(LiveKitPublication, TheWantedCodecLeadsWithConstrainedBaselineModeOneFirst) {
  const std::vector<webrtc::RtpCodecCapability> available = {
      codec("VP8"),
      codec("H264", {{"packetization-mode", "0"}, {"profile-level-id", "42e01f"}}),
      codec("H264", {{"packetization-mode", "1"}, {"profile-level-id", "640c1f"}}),
      codec("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}),
      codec("rtx"),
  };
  // With H264 wanted, the mode 1 entry with profile 42e01f moves to the front. The other H264
  // entries follow in their input order (mode 0, then 640c1f), then VP8, then rtx.
  EXPECT_EQ(names(lk::video_codec_preference(available, lk::PublishCodec::h264).value()),
            (Names{"H264/1/42e01f", "H264/0/42e01f", "H264/1/640c1f", "VP8", "rtx"}));
  // With VP8 wanted, only VP8 moves to the front, and every H264 entry keeps its input order. The
  // mode 1 42e01f entry therefore stays behind the other two.
  EXPECT_EQ(names(lk::video_codec_preference(available, lk::PublishCodec::vp8).value()),
            (Names{"VP8", "H264/0/42e01f", "H264/1/640c1f", "H264/1/42e01f", "rtx"}));
  // A wanted codec that is absent is an error with this exact message, not a list without it.
  auto missing = lk::video_codec_preference({codec("VP8")}, lk::PublishCodec::h264);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "o codec H264 não está disponível");

  // Audio keeps OPUS alone, dropping red and G722. A list with no OPUS, such as PCMU alone, is an
  // error.
  EXPECT_EQ(names(lk::audio_codec_preference({codec("red"), codec("OPUS"), codec("G722")}).value()), Names{"OPUS"});
  EXPECT_FALSE(lk::audio_codec_preference({codec("PCMU")}).ok());
}

TEST(LiveKitPublication, VideoEncodingsCarryTheBoundsAndClampLargeRates) {
  lk::TrackPublishOptions options;
  // Default options give the stream id "vorlune" and leave the first encoding without a bit-rate
  // bound.
  EXPECT_EQ(lk::transceiver_init(lk::TrackKind::video, options).stream_ids, std::vector<std::string>{"vorlune"});
  EXPECT_FALSE(lk::transceiver_init(lk::TrackKind::video, options).send_encodings.at(0).max_bitrate_bps);

  options.stream = "vorlune-native";
  // 1 << 40 bits per second does not fit the int bound of the encoding, so it must clamp to
  // INT32_MAX (2147483647) rather than wrap.
  options.video_encoding = lk::VideoEncoding{.max_bitrate = 1ULL << 40, .max_framerate = 30};
  auto init = lk::transceiver_init(lk::TrackKind::video, options);
  EXPECT_EQ(init.direction, webrtc::RtpTransceiverDirection::kSendOnly);
  EXPECT_EQ(init.stream_ids, std::vector<std::string>{"vorlune-native"});
  ASSERT_EQ(init.send_encodings.size(), 1u);
  EXPECT_EQ(init.send_encodings[0].max_bitrate_bps, INT32_MAX);
  EXPECT_EQ(init.send_encodings[0].max_framerate, 30);

}

// Sound is bounded like the SDKs' default audio publication unless the options say otherwise.
TEST(LiveKitPublication, AudioEncodingDefaultsToTheMusicPresetBitRate) {
  lk::TrackPublishOptions options;
  auto init = lk::transceiver_init(lk::TrackKind::audio, options);
  ASSERT_EQ(init.send_encodings.size(), 1u);
  // With no audio encoding in the options the bound is 48000 bits per second. An explicit
  // AudioEncoding replaces it.
  EXPECT_EQ(init.send_encodings[0].max_bitrate_bps, 48'000);
  options.audio_encoding = lk::AudioEncoding{.max_bitrate = 96'000};
  EXPECT_EQ(lk::transceiver_init(lk::TrackKind::audio, options).send_encodings.at(0).max_bitrate_bps, 96'000);
}

TEST(LiveKitPublication, TheAddTrackRequestDescribesTheTrackAndItsAudioFeatures) {
  lk::LocalTrackInternals video;
  video.kind = lk::TrackKind::video;
  video.name = "screen";
  video.cid = "TR_c1";
  // The source's 1280 by 720 is where the request's width comes from. The track itself carries no
  // size.
  video.video = lk::create_raw_video_source(1280, 720, {});
  lk::TrackPublishOptions options;
  options.video_codec = lk::PublishCodec::h264;
  options.source = lk::TrackSource::screen_share;
  options.video_encoding = lk::VideoEncoding{.max_bitrate = 2'500'000};
  const auto add = lk::add_track_request(video, options).add_track();
  EXPECT_EQ(add.cid(), "TR_c1");
  EXPECT_EQ(add.type(), wire::VIDEO);
  EXPECT_EQ(add.source(), wire::SCREEN_SHARE);
  EXPECT_EQ(add.width(), 1280u);
  ASSERT_EQ(add.layers_size(), 1);
  // One layer carries the video encoding's max_bitrate, 2500000.
  EXPECT_EQ(add.layers(0).bitrate(), 2'500'000u);
  ASSERT_EQ(add.simulcast_codecs_size(), 1);
  // The chosen codec travels in lower case as "h264".
  EXPECT_EQ(add.simulcast_codecs(0).codec(), "h264");

  lk::LocalTrackInternals audio;
  audio.kind = lk::TrackKind::audio;
  audio.cid = "TR_c2";
  // Two channels make this a stereo source, so stereo is set and DTX is off. The options also turn
  // DTX off here, so this case alone cannot show which of the two caused it.
  audio.audio = lk::create_audio_source({}, 48000, 2, 100).value();
  lk::TrackPublishOptions no_dtx;
  no_dtx.dtx = false;
  const auto sound = lk::add_track_request(audio, no_dtx).add_track();
  EXPECT_EQ(sound.type(), wire::AUDIO);
  EXPECT_TRUE(sound.stereo());
  EXPECT_TRUE(sound.disable_dtx());
  EXPECT_TRUE(sound.disable_red());
  // The two features are the stereo and no-DTX flags counted one by one in the test below.
  EXPECT_EQ(sound.audio_features_size(), 2);
}


// LiveKit's clients leave DTX off a stereo track: with it libopus codes a steady tone as speech,
// at half the rate and in one channel. A mono track keeps what the options say.
TEST(LiveKitPublication, AStereoTrackGoesWithoutDtxWhateverTheOptionsAMonoOneAsAsked) {
  struct Case {
    std::uint32_t channels;
    bool dtx_asked;
    bool dtx_sent;
  };
  // Stereo disables DTX in both cases. Mono sends DTX only when asked, and RED is disabled in
  // every case.
  for (const Case c : {Case{2, true, false}, Case{2, false, false}, Case{1, true, true}, Case{1, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " channel(s), dtx asked " << c.dtx_asked);
    lk::LocalTrackInternals audio;
    audio.kind = lk::TrackKind::audio;
    audio.audio = lk::create_audio_source({}, 48000, c.channels, 100).value();
    lk::TrackPublishOptions options;
    options.dtx = c.dtx_asked;
    const auto add = lk::add_track_request(audio, options).add_track();
    EXPECT_EQ(add.disable_dtx(), !c.dtx_sent);
    EXPECT_EQ(add.stereo(), c.channels == 2);
    EXPECT_TRUE(add.disable_red());
    const auto& f = add.audio_features();
    // TF_NO_DTX appears exactly once when DTX is not sent and never otherwise. TF_STEREO follows
    // the channel count the same way.
    EXPECT_EQ(std::count(f.begin(), f.end(), wire::TF_NO_DTX), c.dtx_sent ? 0 : 1);
    EXPECT_EQ(std::count(f.begin(), f.end(), wire::TF_STEREO), c.channels == 2 ? 1 : 0);
  }
}

}  // namespace
