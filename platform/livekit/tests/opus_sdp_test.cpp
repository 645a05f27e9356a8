// The publisher's offer asks for stereo Opus on its audio sections, and nothing else changes.
#include "opus_sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lk = vorlune::livekit;

namespace {

// Session-level lines shared by every case, so the only difference between input and expected
// output lies in the media sections.
const std::string head =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";
// A video section with H.264 on payload 96: it must come out byte for byte as it went in, since
// only audio sections are touched.
const std::string video =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";

// Opus is on payload 111 and RED on 63, and the fmtp argument is spliced in between the
// transport-cc line and the RED map. An empty string therefore yields a section with no Opus
// format line. The RED line "a=fmtp:63 111/111" is expected unchanged in every case, so only
// payload 111's line may gain stereo.
std::string audio(const std::string& fmtp, const std::string& mid = "1") {
  return "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:" + mid +
         "\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n" + fmtp +
         "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n";
}

TEST(LiveKitOpusSdp, EveryAudioSectionAsksForStereoOpusOnceAndTheRestIsLeftAlone) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  // The "no format line" case puts the added line right after the Opus map, ahead of rtcp-fb. The
  // bare-line-feed case keeps LF endings and still matches an upper-case OPUS map.
  const Case cases[] = {
      {"libwebrtc's own parameters", head + video + audio("a=fmtp:111 minptime=10;useinbandfec=1\r\n"),
       head + video + audio("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n")},
      {"already there", head + audio("a=fmtp:111 stereo=1;minptime=10\r\n"),
       head + audio("a=fmtp:111 stereo=1;minptime=10\r\n")},
      {"sprop-stereo is another parameter", head + audio("a=fmtp:111 sprop-stereo=1\r\n"),
       head + audio("a=fmtp:111 sprop-stereo=1;stereo=1\r\n")},
      {"no format line: one is added after the map", head + audio(""),
       head + "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=1\r\n"
                  "a=rtcp-fb:111 transport-cc\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\n"},
      {"two audio sections", head + audio("a=fmtp:111 minptime=10\r\n", "1") + audio("a=fmtp:111 minptime=10\r\n", "2"),
       head + audio("a=fmtp:111 minptime=10;stereo=1\r\n", "1") + audio("a=fmtp:111 minptime=10;stereo=1\r\n", "2")},
      {"video only", head + video, head + video},
      {"bare line feeds", "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10\n",
       "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10;stereo=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole-string equality, so any change besides the one stereo=1 fails the case.
    EXPECT_EQ(lk::offer_with_stereo_opus(c.in), c.out);
  }
}

}  // namespace
