#include "vorlune/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vorlune/test_env/own_connection.hpp"
#include "vorlune/url_text.hpp"

namespace vorlune::http {
namespace {

// One-connection HTTP server on loopback: records the request of the test's own client, then
// answers `reply` (or nothing). Another process's connection is closed unread.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::string request() const { return request_; }

 private:
  void serve() {
    int client = accept(fd_, nullptr, nullptr);
    while (client >= 0 && !test_env::from_this_process(client)) {
      close(client);
      client = accept(fd_, nullptr, nullptr);
    }
    if (client < 0) return;
    char buf[4096];
    ssize_t n = read(client, buf, sizeof buf);
    if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
    if (!reply_.empty()) {
      (void)!send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);  // the client may stop reading
    } else {
      char sink[16];
      while (read(client, sink, sizeof sink) > 0) {
      }
    }
    close(client);
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(HttpClient, SendsBearerPostAndReadsAnyStatus) {
  OneShotServer server("HTTP/1.1 409 Conflict\r\nContent-Length: 7\r\nConnection: close\r\n\r\nocupado");
  auto client = make_client();
  auto result = client->post(server.url("/api/streams/abc/host-token"), "Authorization", "Bearer s3cr3t");
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->status, 409);
  EXPECT_EQ(result->body, "ocupado");
  const std::string req = server.request();
  EXPECT_EQ(req.rfind("POST /api/streams/abc/host-token HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Bearer s3cr3t\r\n"), std::string::npos);
  EXPECT_NE(req.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(HttpClient, ServerThatNeverAnswersEndsWithinTheLimit) {
  OneShotServer server("");
  const auto limit = std::chrono::milliseconds(800);
  auto client = make_client({std::chrono::milliseconds(500), limit});
  const auto start = std::chrono::steady_clock::now();
  auto result = client->post(server.url("/api/streams/abc/end"), "Authorization", "Bearer x");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("a request without an answer ended after %lld ms\n", static_cast<long long>(took.count()));
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().full_text().find("timed out"), std::string::npos) << result.error().full_text();
  // It waits out the whole limit (curl's clock counts whole milliseconds, so it may end a hair
  // early), then gives up at once: the margin above is a loaded machine's late wake-up.
  EXPECT_GE(took, limit - std::chrono::milliseconds(50));
  EXPECT_LT(took, limit + std::chrono::milliseconds(700));
}

TEST(HttpClient, RefusesBadUrlsAndHeaderValues) {
  auto client = make_client({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
  EXPECT_FALSE(client->post("not a url", "Authorization", "Bearer x").ok());
  EXPECT_FALSE(client->post("file:///etc/passwd", "Authorization", "Bearer x").ok());
  EXPECT_FALSE(client->post("http://127.0.0.1:9/x", "Authorization", "Bearer a\r\nX-Evil: 1").ok());
}

TEST(HttpClient, PlainHttpOnlyToThisComputer) {
  auto client = make_client({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
  // Refused before any connection: the bearer header must not go out in the clear.
  for (const char* url : {"http://127.attacker.example/x", "http://127.0.0.1.attacker.example/x",
                          "http://localhost.attacker.example/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x"}) {
    auto result = client->post(url, "Authorization", "Bearer x");
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error().message().find("erro ao enviar"), std::string::npos) << result.error().full_text();
  }
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto result = client->post(server.url("/x"), "Authorization", "Bearer x");
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->body, "{}");
}

TEST(HttpClient, RefusesUserInformationAndUnusualLoopbackFormsBeforeConnecting) {
  auto client = make_client({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, const char*> cases[] = {
      // "name@host" reads as one host and goes to the other; a user part would go out as credentials.
      {"http://evil.example@127.0.0.1:" + port + "/x", "com credenciais"},
      {"http://127.0.0.1@evil.example:" + port + "/x", "com credenciais"},
      {"https://user:pw@127.0.0.1:" + port + "/x", "com credenciais"},
      {"http://:@127.0.0.1:" + port + "/x", "com credenciais"},
      // Each reaches this machine, but plain http goes only to 127.x.x.x, ::1 or localhost as written.
      {"http://0x7f000001:" + port + "/x", "sem TLS"},
      {"http://2130706433:" + port + "/x", "sem TLS"},
      {"http://127.1:" + port + "/x", "sem TLS"},
      {"http://localhost.:" + port + "/x", "sem TLS"},
      {"http://127.0.0.1.:" + port + "/x", "sem TLS"},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "sem TLS"},
      {"http://0.0.0.0:" + port + "/x", "sem TLS"},
  };
  for (const auto& [url, error] : cases) {
    auto result = client->post(url, "Authorization", "Bearer x");
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_NE(result.error().message().find(error), std::string::npos) << url << ": " << result.error().full_text();
    EXPECT_EQ(result.error().full_text().find(":pw@"), std::string::npos) << "the password is not shown";
  }
  EXPECT_EQ(server.request(), "") << "nothing connected";
  auto result = client->post(server.url("/x"), "Authorization", "Bearer x");
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(result->body, "{}");
}

// A control character (C0 or DEL) or a space anywhere in the address, aimed at a loopback listener
// that writes down what it is sent: refused before anything connects. A NUL would otherwise cut the
// address short where curl reads it, and the request would go to what stands before it.
TEST(HttpClient, RefusesControlCharactersAndSpacesAnywhereBeforeConnecting) {
  using namespace std::string_literals;
  auto client = make_client({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string port = std::to_string(server.port());
  std::string unsafe;
  for (int c = 0; c < 0x20; ++c) unsafe += static_cast<char>(c);
  unsafe += ' ';
  unsafe += '\x7f';
  // Each place a byte can stand: scheme, host, port, path, query, fragment, either end.
  const std::pair<std::string, std::string> places[] = {
      {"", "http://127.0.0.1:" + port + "/x"},   {"ht", "tp://127.0.0.1:" + port + "/x"},
      {"http://127.0.0.1", ":" + port + "/x"},   {"http://127.0.0.1:" + port.substr(0, 2), port.substr(2) + "/x"},
      {"http://127.0.0.1:" + port + "/x", "/y"}, {"http://127.0.0.1:" + port + "/x?a=", "b"},
      {"http://127.0.0.1:" + port + "/x#", "f"}, {"http://127.0.0.1:" + port + "/x", ""},
      {"https://web.example/", "api"},
  };
  for (char c : unsafe) {
    for (const auto& [before, after] : places) {
      auto result = client->post(before + c + after, "Authorization", "Bearer x");
      ASSERT_FALSE(result.ok()) << "byte " << int(static_cast<unsigned char>(c)) << " after \"" << before << "\"";
      EXPECT_EQ(result.error().message(), "endereço do serviço web com caractere de controle ou espaço (posição " +
                                              std::to_string(before.size()) + ")");
    }
  }
  for (const std::string& url : {"http://127.0.0.1:" + port + "\0\r\nX-Injected: yes\r\nX-Other: z/api/streams/a/end"s,
                                 "http://127.0.0.1:" + port + "/api/streams/a/end\0/elsewhere"s,
                                 "http://127.0.0.1\0.attacker.example:"s + port + "/x"}) {
    auto result = client->post(url, "Authorization", "Bearer s3cr3t");
    ASSERT_FALSE(result.ok()) << url.size() << " bytes: status " << result->status;
    EXPECT_NE(result.error().message().find("caractere de controle ou espaço"), std::string::npos)
        << result.error().full_text();
  }
  EXPECT_EQ(server.request(), "") << "nothing connected";
  auto result = client->post(server.url("/x%20y"), "Authorization", "Bearer x");
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(server.request().rfind("POST /x%20y HTTP/1.1\r\n", 0), 0u) << server.request();
}

// The routes are appended to the base address: a base that ends in a query or a fragment would
// send the bearer to the base's own path ("POST /", "/?x=/api/…"), and one of a megabyte ended in
// curl's "Out of memory" with the whole address in the error. Refused before anything connects,
// the address left out of the message; up to the bound, and outside ASCII, the address goes out.
TEST(HttpClient, RefusesAQueryAFragmentOrAnOverlongAddressBeforeConnecting) {
  auto client = make_client({std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string route = "/api/streams/k3x9ab/host-token";
  const std::string query = "com consulta (?) ou fragmento (#)";
  const std::string too_long = "longo demais";
  const std::pair<std::string, std::string> cases[] = {
      {base + "#frag" + route, query},
      {base + "/#" + route, query},
      {base + "?x=" + route, query},
      {base + "/base?" + route, query},
      {base + "/base?key=hidden-key" + route, query},
      {base + "/" + std::string(kMaxUrlBytes - base.size() - 1 - route.size() + 1, 'a') + route, too_long},
      {base + "/" + std::string(1024 * 1024, 'a') + route, too_long},
  };
  for (const auto& [url, reason] : cases) {
    auto result = client->post(url, "Authorization", "Bearer s3cr3t");
    ASSERT_FALSE(result.ok()) << url.substr(0, 80) << "…, " << url.size() << " bytes: status " << result->status;
    EXPECT_NE(result.error().message().find(reason), std::string::npos) << result.error().full_text().substr(0, 300);
    EXPECT_EQ(result.error().full_text().find(base), std::string::npos) << "the address is not shown";
    EXPECT_LT(result.error().full_text().size(), 200u);
  }
  EXPECT_EQ(server.request(), "") << "nothing connected";

  // At the bound, with a path outside ASCII (U+2028 LINE SEPARATOR): sent, the bytes escaped.
  const std::string separator = "/a\u2028b";
  const std::string padding(kMaxUrlBytes - base.size() - separator.size() - route.size() - 1, 'p');
  const std::string longest = base + separator + "/" + padding + route;
  ASSERT_EQ(longest.size(), kMaxUrlBytes);
  auto result = client->post(longest, "Authorization", "Bearer s3cr3t");
  ASSERT_TRUE(result.ok()) << result.error().full_text().substr(0, 300);
  // curl writes the escapes in lower case.
  EXPECT_EQ(server.request().rfind("POST /a%e2%80%a8b/" + padding + route + " HTTP/1.1\r\n", 0), 0u)
      << server.request().substr(0, 120);
}

TEST(HttpClient, AnswerPastTheBoundIsRefusedWithAClearError) {
  const std::string big(64 * 1024, 'x');
  Limits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), 16 * 1024};
  for (bool announced : {true, false}) {
    // With and without a Content-Length: the bound holds for streamed answers too.
    OneShotServer server(std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") +
                         (announced ? "Content-Length: " + std::to_string(big.size()) + "\r\n" : "") + "\r\n" + big);
    auto result = make_client(limits)->post(server.url("/x"), "Authorization", "Bearer x");
    ASSERT_TRUE(result.ok()) << announced << ": the status came, " << result.error().full_text();
    EXPECT_EQ(result->status, 200);
    ASSERT_TRUE(result->body_error) << announced;
    EXPECT_NE(result->body_error->message().find("passa do limite de 16384 bytes"), std::string::npos)
        << result->body_error->full_text();
    EXPECT_LE(result->body.size(), 16u * 1024);
  }
}

// An answer cut short: the status stands, the body is reported as unreadable; a whole answer has
// no body error.
TEST(HttpClient, AnswerCutShortKeepsItsStatusAndReportsTheBody) {
  struct Case {
    const char* reply;
    long status;
    bool body_fails;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"token\":\"abc", 200, true},
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 40\r\nConnection: close\r\n\r\n{\"err", 409, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 200, false},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    auto result = make_client({std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)})
                      ->post(server.url("/x"), "Authorization", "Bearer x");
    ASSERT_TRUE(result.ok()) << c.reply << "\n" << result.error().full_text();
    EXPECT_EQ(result->status, c.status) << c.reply;
    EXPECT_EQ(result->body_error.has_value(), c.body_fails) << c.reply;
  }
}

TEST(HttpPath, EncodesSlugAsOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"k3x9-ab_c.d~", "k3x9-ab_c.d~"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"ação", "a%C3%A7%C3%A3o"},
      {"", ""},
  };
  for (const auto& [slug, encoded] : cases) EXPECT_EQ(encode_path_segment(slug), encoded) << slug;
}

}  // namespace
}  // namespace vorlune::http
