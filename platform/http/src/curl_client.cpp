#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "vorlune/http/client.hpp"

namespace vorlune::http {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool header_value_allowed(std::string_view value) {
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Limits limits) : limits_(limits) { init_curl_once(); }

  Result<Response> post(const std::string& url, std::string_view header_name,
                        std::string_view header_value) override {
    if (!header_value_allowed(header_value)) return Error("valor de cabeçalho inválido");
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
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
      curl_easy_setopt(h, CURLOPT_CAINFO, bundle);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      std::string text = error[0] ? error : curl_easy_strerror(code);
      return Error("erro ao enviar a requisição para " + url, {std::move(text)});
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

 private:
  Limits limits_;
};

}  // namespace

std::unique_ptr<Client> make_client(Limits limits) { return std::make_unique<CurlClient>(limits); }

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    // "." and ".." alone would be read as path steps.
    if (unreserved && !(c == '.' && (text == "." || text == ".."))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vorlune::http
