#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "vorlune/http/client.hpp"
#include "vorlune/loopback.hpp"
#include "vorlune/url_text.hpp"

namespace vorlune::http {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflowed = false;
};

// Returning less than was given makes curl stop the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflowed = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

std::string mebibytes(std::size_t bytes) {
  return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB" : std::to_string(bytes) + " bytes";
}

// The authority as written: curl reads "0x7f000001" or "127.1" as 127.0.0.1, while the loopback
// rule takes only the plain forms.
std::string written_authority(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string written_host(const std::string& authority) {
  if (!authority.empty() && authority.front() == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.rfind(':'));
}

// The requests carry the owner's secret as a bearer header: in the clear only to this computer.
Result<void> check_transport(const std::string& url) {
  if (url.size() > kMaxUrlBytes)
    return Error("endereço do serviço web longo demais (" + std::to_string(url.size()) + " bytes; no máximo " +
                 std::to_string(kMaxUrlBytes) + ")");
  // curl reads the address up to a NUL and would send the request to what stands before it; the
  // address is not shown with such bytes.
  if (const auto at = first_unsafe_url_byte(url))
    return Error("endereço do serviço web com caractere de controle ou espaço (posição " + std::to_string(*at) + ")");
  // The routes are appended to the base address as they are: after a "?" or "#" of the base they
  // would be a query or a fragment, and the bearer would go to the base's own path ("POST /").
  // The slug is encoded, so either can only come from the base. Not shown: a query may hold a key.
  if (url.find_first_of("?#") != std::string::npos)
    return Error("endereço do serviço web com consulta (?) ou fragmento (#); o endereço base não leva nenhum dos dois");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Error("endereço do serviço web inválido: " + url);
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  // A user part would go out as credentials, and "name@host" reads as one host and goes to another.
  const std::string authority = written_authority(url);
  char* user = nullptr;
  const bool has_user = curl_url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK;
  curl_free(user);
  // The address is left out of the message: it would show the password.
  if (has_user || authority.find('@') != std::string::npos) return Error("endereço do serviço web com credenciais");
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(part(CURLUPART_HOST)) && is_loopback_host(written_host(authority))) return {};
  if (scheme == "http") return Error("http:// sem TLS só é aceito para o próprio computador; use https://: " + url);
  return Error("esquema não suportado no endereço do serviço web: " + url);
}

bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

Result<void> check_request(const std::string& url, std::string_view header_value) {
  if (!header_value_allowed(header_value)) return Error("valor de cabeçalho inválido");
  return check_transport(url);
}

namespace {

class CurlClient final : public Client {
 public:
  explicit CurlClient(Limits limits) : limits_(limits) { init_curl_once(); }

  Result<Response> post(const std::string& url, std::string_view header_name,
                        std::string_view header_value) override {
    if (auto allowed = check_request(url, header_value); !allowed) return std::move(allowed).error();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("curl_easy_init falhou");

    std::string header(header_name);
    header += ": ";
    header += header_value;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, header.c_str()), curl_slist_free_all);
    // No body, and no "Expect" or content type of curl's own.
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));

    Response response;
    BodySink sink{&response.body, limits_.max_body};
    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
      curl_easy_setopt(h, CURLOPT_CAINFO, bundle);

    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    std::optional<Error> failure;
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
      failure = Error("a resposta de " + url + " passa do limite de " + mebibytes(limits_.max_body));
    } else if (code != CURLE_OK) {
      std::string text = error[0] ? error : curl_easy_strerror(code);
      // Without a status nothing was answered; with one, only the body failed.
      if (response.status == 0) return Error("erro ao enviar a requisição para " + url, {std::move(text)});
      failure = Error("a resposta de " + url + " não pôde ser lida inteira", {std::move(text)});
    }
    if (!failure) return response;
    if (response.status == 0) return std::move(*failure);
    response.body_error = std::move(failure);
    return response;
  }

 private:
  Limits limits_;
};

}  // namespace

std::unique_ptr<Client> make_client(Limits limits) { return std::make_unique<CurlClient>(limits); }

std::string encode_path_segment(std::string_view text) {
  // "." and ".." alone would be read as path steps.
  const bool dot_step = text == "." || text == "..";
  return percent_encode_unless(text, [dot_step](unsigned char c) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    return unreserved && !(c == '.' && dot_step);
  });
}

}  // namespace vorlune::http
