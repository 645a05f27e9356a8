#pragma once
// libwebrtc's own warnings and errors on the program's standard error: one line each, secrets
// blanked, at most a burst of lines per window (a lossy link can make it log hundreds a minute).
// VORLUNE_WEBRTC_LOG picks the least severity written: "none", "error", "warning" (the default),
// "info" or "verbose".

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rtc_base/logging.h"

namespace vorlune::livekit {

// The least severity written for a VORLUNE_WEBRTC_LOG value; nullopt for an unknown word.
// No value (nullptr or empty) is "warning".
std::optional<rtc::LoggingSeverity> webrtc_log_severity(const char* value);

// One line: trailing newlines cut, other control characters turned to spaces, and ICE
// passwords and fragments, SRTP keys, passwords, secrets and tokens replaced by "***".
std::string webrtc_log_line(std::string_view message);

// Whether a message is one the headless audio device makes at every start, which says nothing.
bool webrtc_log_is_noise(std::string_view message);

// Admits at most `burst` lines per `window`.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  LogRateLimit(int burst, Clock::duration window) : burst_(burst), window_(window) {}
  // Nothing when the line is dropped; else how many were dropped since the last one admitted.
  std::optional<long> admit(Clock::time_point now);

 private:
  const int burst_;
  const Clock::duration window_;
  Clock::time_point window_start_{};
  bool started_ = false;
  int in_window_ = 0;
  long dropped_ = 0;
};

// Writes what libwebrtc logs at `severity` and above to `out`, limited as above.
class WebrtcLogSink final : public rtc::LogSink {
 public:
  WebrtcLogSink(std::FILE* out, int burst, LogRateLimit::Clock::duration window) : out_(out), limit_(burst, window) {}
  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity, const char* tag) override;

 private:
  void write(std::string_view message, rtc::LoggingSeverity severity);
  std::FILE* const out_;
  std::mutex mutex_;  // libwebrtc logs from all of its threads
  LogRateLimit limit_;
};

// Sends libwebrtc's log to standard error as VORLUNE_WEBRTC_LOG says, once per process (the
// library's log is the process's). Its own direct writes to standard error stay off.
void install_webrtc_log();

}  // namespace vorlune::livekit
