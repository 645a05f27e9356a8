#pragma once
// The end notice a session owes the web service once the host token was issued: sent once, by the
// session's own end or, when the application exits first, by the exit.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "vorlune/http/client.hpp"

namespace vorlune::session {

// Where a notice that could not be delivered is told: one message (the error's causes on lines of
// their own).
using NoticeReport = std::function<void(const std::string& message)>;
// The program's: the message on standard error.
void report_on_stderr(const std::string& line);

class EndNotice {
 public:
  EndNotice(std::shared_ptr<http::Client> client, std::string url, std::string authorization,
            NoticeReport report = report_on_stderr)
      : client_(std::move(client)), url_(std::move(url)), authorization_(std::move(authorization)),
        report_(std::move(report)) {}

  // Sends the notice and waits for its answer, unless it went out already. The answer is dropped
  // unread; a notice that got none (no connection, no answer in time) is reported. True when this
  // call sent it.
  bool send() {
    if (!claim()) return false;
    deliver();
    return true;
  }
  // The two halves of send(), for a caller that claims it here and sends it from elsewhere: once
  // claimed it counts as sent, so the session sees at once that the stream is over for the web
  // service.
  bool claim() { return !claimed_.exchange(true); }
  void deliver();
  bool sent() const { return claimed_.load(); }
  // Sent, and neither answered nor failed yet.
  bool unanswered() const { return claimed_.load() && !settled_.load(); }
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<http::Client> client_;
  std::string url_;
  std::string authorization_;
  NoticeReport report_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> settled_{false};
};

}  // namespace vorlune::session
