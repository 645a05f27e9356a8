#pragma once
// LiveKit access tokens for tests: HS256 JWTs with the room grant claims.

#include <chrono>
#include <string>

namespace vorlune::livekit::testing {

struct Grant {
  std::string identity;
  std::string room;
  bool can_publish = true;
  bool can_subscribe = true;
  bool room_admin = false;
  std::chrono::seconds valid_for{3600};
};

std::string mint_token(const std::string& api_key, const std::string& api_secret, const Grant& grant);
std::string base64url(const std::string& bytes);

}  // namespace vorlune::livekit::testing
