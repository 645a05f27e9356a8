#pragma once
// The signalling URL: parsing the room URL and building the /rtc join address.

#include <cstdint>
#include <string>

#include "vorlune/error.hpp"

namespace vorlune::livekit {

struct ServerUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string path;  // "" or a prefix without the trailing slash
};

// ws://host[:port][/path] or wss://…; http(s):// is taken as ws(s)://, as LiveKit clients do.
// Plain ws:// is only accepted for loopback hosts: it would carry the access token in the clear.
// A control character (C0 or DEL) or a space anywhere refuses the address, as do a host outside
// ASCII and an address longer than kMaxUrlBytes; bytes outside ASCII in the path are
// percent-encoded.
Result<ServerUrl> parse_server_url(const std::string& url);

bool is_loopback_host(const std::string& host);

struct JoinQuery {
  std::string token;
  int protocol = 16;
  bool auto_subscribe = true;
  bool reconnect = false;
  std::string participant_sid;  // with reconnect
};

// The request target of the join: <path>/rtc?access_token=…&protocol=…&auto_subscribe=…
std::string rtc_target(const ServerUrl& url, const JoinQuery& query);

std::string percent_encode(const std::string& text);

}  // namespace vorlune::livekit
