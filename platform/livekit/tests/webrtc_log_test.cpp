// libwebrtc's log on standard error: the level setting, one scrubbed line per message, and the
// rate limit that keeps a lossy link's hundreds of warnings a minute from flooding it.
#include "webrtc_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace lk = vorlune::livekit;
using namespace std::chrono_literals;

namespace {

TEST(LiveKitWebrtcLog, TheSettingNamesTheLeastSeverityWrittenAndWarningIsTheDefault) {
  EXPECT_EQ(lk::webrtc_log_severity(nullptr), rtc::LS_WARNING);
  EXPECT_EQ(lk::webrtc_log_severity(""), rtc::LS_WARNING);
  EXPECT_EQ(lk::webrtc_log_severity("none"), rtc::LS_NONE);
  EXPECT_EQ(lk::webrtc_log_severity("ERROR"), rtc::LS_ERROR);
  EXPECT_EQ(lk::webrtc_log_severity("warning"), rtc::LS_WARNING);
  EXPECT_EQ(lk::webrtc_log_severity("info"), rtc::LS_INFO);
  EXPECT_EQ(lk::webrtc_log_severity("verbose"), rtc::LS_VERBOSE);
  EXPECT_EQ(lk::webrtc_log_severity("1"), std::nullopt);
  EXPECT_EQ(lk::webrtc_log_severity("warn ing"), std::nullopt);
}

TEST(LiveKitWebrtcLog, EachMessageIsOneLineWithItsSecretsBlanked) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"(rtp_sender.cc:348): Failed resending RTP packet 4711, Discard rest of packets.\n",
       "(rtp_sender.cc:348): Failed resending RTP packet 4711, Discard rest of packets."},
      {"Failed to parse: a=ice-ufrag:Ab3d\r\na=ice-pwd:s3cr3tPassw0rdValue\r\n",
       "Failed to parse: a=ice-ufrag:***  a=ice-pwd:***"},
      {"Cand[:1:udp:2122:127.0.0.1:50000:host::0:abcd:pwdXYZ:1:0] ufrag QwEr pwd ZxCv",
       "Cand[:1:udp:2122:127.0.0.1:50000:host::0:abcd:pwdXYZ:1:0] ufrag *** pwd ***"},
      {"TURN allocate with password=hunter2; realm=x", "TURN allocate with password=***; realm=x"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
      {"url wss://host/rtc?access_token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl&auto=1",
       "url wss://host/rtc?access_token=***&auto=1"},
      {"bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln in a message", "bearer *** in a message"},
      {"tab\there and bell\a", "tab here and bell "},
  };
  for (const auto& c : cases) EXPECT_EQ(lk::webrtc_log_line(c.in), c.out) << c.in;
}

TEST(LiveKitWebrtcLog, ABurstPerWindowIsWrittenAndTheNextWindowSaysHowManyWereLeftOut) {
  lk::LogRateLimit limit(3, 10s);
  const auto t0 = lk::LogRateLimit::Clock::time_point{} + 100s;
  EXPECT_EQ(limit.admit(t0), 0);
  EXPECT_EQ(limit.admit(t0 + 1s), 0);
  EXPECT_EQ(limit.admit(t0 + 2s), 0);
  EXPECT_EQ(limit.admit(t0 + 3s), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 9s), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 10s), 2) << "a new window; two were left out of the last";
  EXPECT_EQ(limit.admit(t0 + 11s), 0);
  EXPECT_EQ(limit.admit(t0 + 60s), 0);
}

TEST(LiveKitWebrtcLog, TheSinkWritesLibwebrtcsWarningsAsOnePrefixedLineEachWithinItsLimitAndNotWhatTheHeadlessAudioDeviceSays) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    lk::WebrtcLogSink sink(out, 2, 1h);
    rtc::LogMessage::AddLogToStream(&sink, rtc::LS_WARNING);
    RTC_LOG(LS_INFO) << "below the level";
    RTC_LOG(LS_ERROR) << "Unable to set playout device.";
    RTC_LOG(LS_ERROR) << "virtual int32_t webrtc::AudioDeviceGeneric::GetPlayoutUnderrunCount() const: Not supported "
                         "on this platform";
    RTC_LOG(LS_WARNING) << "Failed resending RTP packet 7, Discard rest of packets.";
    RTC_LOG(LS_ERROR) << "two\nlines with a=ice-pwd:topsecret";
    RTC_LOG(LS_WARNING) << "over the limit";
    rtc::LogMessage::RemoveLogToStream(&sink);
  }
  std::rewind(out);
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
  EXPECT_EQ(text.find("playout device"), std::string::npos) << "the headless audio device's start: " << text;
  EXPECT_EQ(text.find("GetPlayoutUnderrunCount"), std::string::npos) << "the headless audio device's statistics: " << text;
  EXPECT_EQ(text.find("over the limit"), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
  EXPECT_NE(text.find("webrtc: warning: "), std::string::npos) << text;
  EXPECT_NE(text.find("Failed resending RTP packet 7, Discard rest of packets.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("webrtc: error: "), std::string::npos) << text;
  EXPECT_NE(text.find("two lines with a=ice-pwd:***\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
