#pragma once
// A small HTTP client for the web service's requests: POST with one header and no body.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlune/error.hpp"

namespace vorlune::http {

struct Response {
  long status = 0;
  std::string body;
  // The status arrived but the body could not be read whole (cut short, past max_body, out of
  // time); `body` then holds what came.
  std::optional<Error> body_error;
};

// Every request is bounded, so that a web service that never answers cannot hold a caller forever.
struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{20'000};
  // The web service answers with small JSON documents; anything larger is refused unread.
  std::size_t max_body = 4 * 1024 * 1024;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends a POST without a body. An error is a failure to send or to get an answer (URL,
  // connection, TLS, time limit before the status), a URL that would send the header in the
  // clear (http:// to anything but this computer), one with a query or a fragment (the web
  // service's routes have neither) or one longer than kMaxUrlBytes; any status, 4xx and 5xx
  // included, is a Response, also when its body then fails (body_error).
  virtual Result<Response> post(const std::string& url, std::string_view header_name,
                                std::string_view header_value) = 0;
};

// The checks post() makes of its URL and header value before anything goes out, for a caller that
// must refuse an address before it starts a sequence of requests.
Result<void> check_request(const std::string& url, std::string_view header_value);

// libcurl with TLS verified against the system's trust store (SSL_CERT_FILE is honoured).
std::unique_ptr<Client> make_client(Limits limits = {});

// Percent-encodes `text` as a single URL path segment (RFC 3986 unreserved characters kept).
std::string encode_path_segment(std::string_view text);

}  // namespace vorlune::http
