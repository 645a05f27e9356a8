#include "vorlune/session/end_notice.hpp"

#include <cstdio>

namespace vorlune::session {

void report_on_stderr(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

void EndNotice::deliver() {
  auto answered = client_->post(url_, "Authorization", authorization_);
  settled_ = true;
  // Any answer, an error status included, reached the web service.
  if (answered.ok()) return;
  report_("vorlune: the end notice could not be delivered (the web service was not told that the stream ended): " +
          answered.error().full_text());
}

}  // namespace vorlune::session
