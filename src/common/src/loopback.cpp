#include "vorlune/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace vorlune {

bool is_loopback_host(std::string_view host) {
  // inet_pton reads up to a NUL: "127.0.0.1\0…" would pass for its first part.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string text(host);
  // A bracketed IPv6 literal as it stands in a URL.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string lowered = text;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered == "localhost") return true;
  in_addr v4{};
  // inet_pton takes only the dotted-quad form, so "127.1" or "127.0.0.1.example" are names, not addresses.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace vorlune
