#pragma once
// The end notice a session owes the web service once the host token was issued: sent once, by the
// session's own end or, when the application exits first, by the exit.

#include <atomic>
#include <memory>
#include <string>

#include "vorlune/http/client.hpp"

namespace vorlune::session {

class EndNotice {
 public:
  EndNotice(std::shared_ptr<http::Client> client, std::string url, std::string authorization)
      : client_(std::move(client)), url_(std::move(url)), authorization_(std::move(authorization)) {}

  // Sends the notice and waits for its answer, unless it went out already; the answer and a
  // failure are dropped unread. True when this call sent it.
  bool send() {
    if (!claim()) return false;
    deliver();
    return true;
  }
  // The two halves of send(), for a caller that claims it here and sends it from elsewhere: once
  // claimed it counts as sent, so the session sees at once that the stream is over for the web
  // service.
  bool claim() { return !claimed_.exchange(true); }
  void deliver() { (void)client_->post(url_, "Authorization", authorization_); }
  bool sent() const { return claimed_.load(); }

 private:
  std::shared_ptr<http::Client> client_;
  std::string url_;
  std::string authorization_;
  std::atomic<bool> claimed_{false};
};

}  // namespace vorlune::session
