/*
 * Builds LiveKit access tokens as HS256 JSON Web Tokens. mint_token serializes a fixed header and
 * the grant's claims, base64url-encodes each, joins them with a dot and signs that text with
 * HMAC-SHA256 keyed by the API secret; the signature is base64url-encoded as well.
 */
#include "token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace vorlune::livekit::testing {

std::string base64url(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each 3 bytes become 4 characters: "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // No '=' padding: one leftover byte gives 2 characters ("M" gives "TQ"), two give 3.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

std::string mint_token(const std::string& api_key, const std::string& api_secret, const Grant& grant) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // nbf lies 10 seconds in the past so a server whose clock runs slightly behind accepts the token
  // at once; exp is counted from now.
  nlohmann::json claims = {{"iss", api_key},
                           {"sub", grant.identity},
                           {"name", grant.identity},
                           {"nbf", now - 10},
                           {"exp", now + grant.valid_for.count()},
                           {"video",
                            {{"room", grant.room},
                             {"roomJoin", true},
                             {"canPublish", grant.can_publish},
                             {"canSubscribe", grant.can_subscribe}}}};
  // roomAdmin appears only when granted, never as false.
  if (grant.room_admin) claims["video"]["roomAdmin"] = true;
  const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), api_secret.data(), static_cast<int>(api_secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  return signing_input + "." + base64url(std::string(reinterpret_cast<char*>(mac), mac_len));
}

}  // namespace vorlune::livekit::testing
