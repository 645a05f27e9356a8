#include "webrtc_log.hpp"

#include <cstdlib>
#include <regex>
#include <strings.h>

namespace vorlune::livekit {

std::optional<rtc::LoggingSeverity> webrtc_log_severity(const char* value) {
  if (!value || !*value) return rtc::LS_WARNING;
  struct Name {
    const char* word;
    rtc::LoggingSeverity severity;
  };
  static constexpr Name names[] = {{"none", rtc::LS_NONE},       {"error", rtc::LS_ERROR},
                                   {"warning", rtc::LS_WARNING}, {"info", rtc::LS_INFO},
                                   {"verbose", rtc::LS_VERBOSE}};
  for (const auto& n : names) {
    if (strcasecmp(value, n.word) == 0) return n.severity;
  }
  return std::nullopt;
}

std::string webrtc_log_line(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line(message);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  // A key and what follows it up to the next space, quote or separator: SDP's "a=ice-pwd:…",
  // a candidate's "ufrag …", SDES's "inline:…", "password=…", and bearer tokens (JWTs).
  static const std::regex keyed(
      R"(((?:ice-pwd|ice-ufrag|ufrag|pwd|password|passwd|credential|secret|token|inline|authorization)(?:[:=]\s*|\s+))[^\s;,"'&\]\)]+)",
      std::regex::icase | std::regex::optimize);
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)", std::regex::optimize);
  line = std::regex_replace(line, keyed, "$1***");
  line = std::regex_replace(line, jwt, "***");
  return line;
}

std::optional<long> LogRateLimit::admit(Clock::time_point now) {
  if (!started_ || now - window_start_ >= window_) {
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++dropped_;
    return std::nullopt;
  }
  ++in_window_;
  return std::exchange(dropped_, 0);
}

void WebrtcLogSink::OnLogMessage(const std::string& message) { write(message, rtc::LS_INFO); }

void WebrtcLogSink::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  write(message, severity);
}

void WebrtcLogSink::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity, const char*) {
  write(message, severity);
}

bool webrtc_log_is_noise(std::string_view message) {
  // The headless audio device that this set-up uses on purpose: every start logs these, and every
  // statistics report asks it for playout underruns it does not count.
  static constexpr std::string_view noise[] = {"Unable to set playout device", "Unable to set recording device",
                                               "IsAvailable() const: Not supported on this platform",
                                               "GetPlayoutUnderrunCount() const: Not supported on this platform"};
  for (auto n : noise) {
    if (message.find(n) != std::string_view::npos) return true;
  }
  return false;
}

void WebrtcLogSink::write(std::string_view message, rtc::LoggingSeverity severity) {
  if (webrtc_log_is_noise(message)) return;
  std::lock_guard lock(mutex_);
  const auto dropped = limit_.admit(LogRateLimit::Clock::now());
  if (!dropped) return;
  const char* level = severity >= rtc::LS_ERROR ? "error" : severity == rtc::LS_WARNING ? "warning" : "info";
  std::string text;
  if (*dropped > 0) text += "webrtc: (" + std::to_string(*dropped) + " lines left out)\n";
  text += "webrtc: ";
  text += level;
  text += ": ";
  text += webrtc_log_line(message);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void install_webrtc_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its own writes to standard error are unlimited and several lines long: off.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    const char* value = std::getenv("VORLUNE_WEBRTC_LOG");
    auto severity = webrtc_log_severity(value);
    if (!severity) {
      std::fprintf(stderr, "VORLUNE_WEBRTC_LOG=%s is not one of none, error, warning, info, verbose: warning is used\n",
                   value);
      severity = rtc::LS_WARNING;
    }
    if (*severity == rtc::LS_NONE) return;
    // Lives as long as the process: libwebrtc's threads may log until the very end.
    static auto* sink = new WebrtcLogSink(stderr, 20, std::chrono::seconds(10));
    rtc::LogMessage::AddLogToStream(sink, *severity);
  });
}

}  // namespace vorlune::livekit
