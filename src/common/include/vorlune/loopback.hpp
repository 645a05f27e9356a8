#pragma once
// Whether a URL's host names this computer: plain (unencrypted) connections are allowed only there.

#include <string_view>

namespace vorlune {

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, each parsed as an address,
// and for exactly "localhost" (any case). A name that merely starts with "127." is not loopback.
bool is_loopback_host(std::string_view host);

}  // namespace vorlune
