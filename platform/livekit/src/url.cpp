#include "url.hpp"

#include <algorithm>
#include <cctype>

#include "vorlune/loopback.hpp"
#include "vorlune/url_text.hpp"

namespace vorlune::livekit {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

bool is_loopback_host(const std::string& host) { return vorlune::is_loopback_host(host); }

Result<ServerUrl> parse_server_url(const std::string& url) {
  // Before any part is read: a NUL would hide what follows it from the checks below, CR LF in the
  // host would become header lines of the handshake. The address is not shown with such bytes.
  if (url.size() > kMaxUrlBytes)
    return Error("endereço do servidor LiveKit longo demais (" + std::to_string(url.size()) + " bytes; no máximo " +
                 std::to_string(kMaxUrlBytes) + ")");
  if (const auto at = first_unsafe_url_byte(url))
    return Error("endereço do servidor LiveKit com caractere de controle ou espaço (posição " + std::to_string(*at) + ")");
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Error("endereço do servidor LiveKit inválido: " + url);
  const std::string scheme = lower(url.substr(0, scheme_end));
  ServerUrl out;
  if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Error("esquema não suportado no endereço do servidor LiveKit: " + scheme);
  }
  std::string rest = url.substr(scheme_end + 3);
  const auto cut = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? "" : rest.substr(cut);
  if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The address is left out of the message: it would show the password.
  if (authority.find('@') != std::string::npos) return Error("endereço do servidor LiveKit com credenciais");

  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return Error("endereço do servidor LiveKit inválido: " + url);
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Error("endereço do servidor LiveKit inválido: " + url);
      out.port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error("endereço do servidor LiveKit sem host: " + url);
  // It goes to name resolution and into the Host header as written: an international name is
  // given in its ASCII form (xn--…).
  if (std::any_of(out.host.begin(), out.host.end(), [](unsigned char c) { return c >= 0x80; }))
    return Error("endereço do servidor LiveKit com host fora do ASCII (use a forma xn--): " + url);
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  if (!std::all_of(out.port.begin(), out.port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      out.port.size() > 5 || std::stoi(out.port) == 0 || std::stoi(out.port) > 65535) {
    return Error("porta inválida no endereço do servidor LiveKit: " + url);
  }
  if (!out.tls && !is_loopback_host(out.host)) {
    return Error("ws:// sem TLS só é aceito para o próprio computador; use wss://: " + url);
  }
  // The path goes into the request line: bytes outside ASCII (U+2028 among them) go escaped.
  out.path = percent_encode_non_ascii(path);
  return out;
}

std::string percent_encode(const std::string& text) {
  return percent_encode_unless(text, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
  });
}

std::string rtc_target(const ServerUrl& url, const JoinQuery& query) {
  std::string target = url.path + "/rtc?access_token=" + percent_encode(query.token) +
                       "&protocol=" + std::to_string(query.protocol) +
                       "&auto_subscribe=" + (query.auto_subscribe ? "1" : "0") + "&sdk=cpp&version=0.1.0";
  if (query.reconnect) target += "&reconnect=1&sid=" + percent_encode(query.participant_sid);
  return target;
}

}  // namespace vorlune::livekit
