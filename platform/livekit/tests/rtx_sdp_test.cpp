// The publisher's offer leaves the MID header extension off single-layer video sections only.
#include "rtx_sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lk = vorlune::livekit;

namespace {

const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\n";
const std::string mid4 = "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";

std::string video(const std::string& extmaps, const std::string& extra = "") {
  return "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:0\r\n" + extmaps +
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n" +
         extra + "a=ssrc-group:FID 1111 2222\r\na=ssrc:1111 cname:x\r\na=ssrc:2222 cname:x\r\n";
}
std::string audio(const std::string& extmaps) {
  return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n" + extmaps + "a=rtpmap:111 opus/48000/2\r\n";
}

TEST(LiveKitRtxSdp, TheMidExtensionLeavesSingleLayerVideoAndStaysOnEverythingElse) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::string rid = "a=rid:f send\r\na=rid:h send\r\na=simulcast:send f;h\r\n";
  const Case cases[] = {
      {"video loses it, audio keeps it", head + video(mid4) + audio(mid4), head + video("") + audio(mid4)},
      {"a direction in the map", head + video("a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"),
       head + video("")},
      {"LF endings", "v=0\nm=video 9 X 96\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\na=mid:0\n",
       "v=0\nm=video 9 X 96\na=mid:0\n"},
      {"simulcast video keeps it", head + video(mid4, rid), head + video(mid4, rid)},
      {"the stream-id extensions and the mid attribute stay",
       head + video(mid4 + "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"),
       head + video("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n")},
      {"a look-alike URI stays", head + video("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid-other\r\n"),
       head + video("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid-other\r\n")},
      {"no video", head + audio(mid4), head + audio(mid4)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lk::offer_without_video_mid(c.in), c.out) << c.what;
}

}  // namespace
