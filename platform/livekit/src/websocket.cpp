/*
 * Connects a binary WebSocket client in a fixed chain of asynchronous steps: resolve, TCP connect,
 * TLS handshake with name or address checks (wss only), then the HTTP upgrade. A single timer
 * bounds the whole connect, and later the close, and every handler holds a shared pointer to its
 * Connection, so the object lives until the last pending operation finishes. The flags finished_,
 * closed_ and closing_ keep late handlers from acting twice or after a close. Outgoing messages
 * wait in a queue and are written one at a time, and a close lets that queue drain before its
 * close frame goes out.
 */
#include "websocket.hpp"

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vorlune::livekit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Adds the category and the numeric value to the text, so two errors with the same message from
// different layers can be told apart.
std::string describe(const beast::error_code& ec) {
  return ec.message() + " (" + ec.category().name() + ":" + std::to_string(ec.value()) + ")";
}

// make_address parses IPv4 and IPv6 text without any lookup, so no error means the host is an
// address literal and not a name.
bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <typename Stream>
class Connection : public WebSocket, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // ctx_ is declared before ws_, so it already holds the context when make_stream reads it here.
  Connection(asio::io_context& io, Handlers handlers, std::shared_ptr<asio::ssl::context> ctx)
      : io_(io), ctx_(std::move(ctx)), resolver_(io), timer_(io), ws_(make_stream(io, ctx_)), handlers_(std::move(handlers)) {}

  // The plain stream never reads ctx, which is null for ws; the TLS stream dereferences it, so a
  // TLS Connection needs a non-null context.
  static Stream make_stream(asio::io_context& io, const std::shared_ptr<asio::ssl::context>& ctx) {
    if constexpr (std::is_same_v<Stream, ws::stream<beast::tcp_stream>>) {
      return Stream(io);
    } else {
      return Stream(io, *ctx);
    }
  }

  // The timer starts before the lookup and bounds every step up to the upgrade; a cancelled wait
  // reports an error code and does nothing.
  void start(const ServerUrl& url, const std::string& target, std::chrono::milliseconds timeout, ConnectDone done) {
    url_ = url;
    target_ = target;
    done_ = std::move(done);
    auto self = this->shared_from_this();
    timer_.expires_after(timeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec) return;
      self->fail_connect(Error("tempo esgotado ao conectar ao servidor LiveKit"));
    });
    resolver_.async_resolve(url.host, url.port, [self](beast::error_code ec, tcp::resolver::results_type results) {
      // The timeout may already have failed the connect, and its resolver.cancel() then completes
      // this lookup with an error; returning here keeps done from running twice.
      if (self->finished_) return;
      if (ec) return self->fail_connect(Error("não foi possível resolver " + self->url_.host, {describe(ec)}));
      beast::get_lowest_layer(self->ws_).async_connect(
          results, [self](beast::error_code ec, const tcp::endpoint&) { self->on_tcp(ec); });
    });
  }

  // Only the first message in an empty queue starts a write; later ones are chained from
  // write_next's completion, since a WebSocket stream takes one write at a time.
  void send(std::string binary) override {
    if (closed_ || closing_) return;
    outbox_.push_back(std::move(binary));
    if (outbox_.size() == 1) write_next();
  }

  // Clearing the handlers keeps on_message and on_closed from running after close. The two-second
  // timer drops the socket if the close exchange does not finish.
  void close() override {
    if (closed_ || closing_) return;
    closing_ = true;
    handlers_ = {};
    auto self = this->shared_from_this();
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->drop();
    });
    // What is queued (a leave, say) goes out first: one write at a time on a WebSocket.
    if (outbox_.empty()) send_close();
  }

 private:
  // The close result is ignored: the socket is dropped whether or not the peer answered.
  void send_close() {
    auto self = this->shared_from_this();
    ws_.async_close(ws::close_code::normal, [self](beast::error_code) { self->drop(); });
  }

  // Closing the TCP socket aborts a pending read, whose handler then returns on closed_ or
  // closing_.
  void drop() {
    closed_ = true;
    timer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // The finished_ guard lets done run once among the timeout, lookup, TCP, TLS and upgrade
  // failures. Cancelling the resolver and closing the socket end whichever step is pending; its
  // handler then sees finished_ and returns.
  void fail_connect(Error error) {
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    timer_.cancel();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
    auto done = std::move(done_);
    done(std::move(error));
  }

  void on_tcp(beast::error_code ec) {
    if (finished_) return;
    if (ec) {
      return fail_connect(Error("conexão com " + url_.host + ":" + url_.port + " recusada", {describe(ec)}));
    }
    // Turning off Nagle's algorithm sends small signalling messages at once instead of holding
    // them back.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<Stream, ws::stream<beast::ssl_stream<beast::tcp_stream>>>) {
      auto self = this->shared_from_this();
      SSL* ssl = ws_.next_layer().native_handle();
      // SNI carries only host names, so an address literal is not sent there.
      if (!is_ip_literal(url_.host)) SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // An address is checked against the certificate's IP entries. A name is checked against its
      // DNS names, with a wildcard accepted only as a whole leftmost label.
      if (is_ip_literal(url_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
      }
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
        if (self->finished_) return;
        if (ec) {
          std::string detail = describe(ec);
          // On a certificate failure the verify result gives a clearer reason than the generic
          // handshake error.
          const long verify = SSL_get_verify_result(self->ws_.next_layer().native_handle());
          if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
          return self->fail_connect(Error("falha no TLS com " + self->url_.host, {detail}));
        }
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    auto self = this->shared_from_this();
    ws_.set_option(ws::stream_base::decorator(
        [](ws::request_type& req) { req.set(beast::http::field::user_agent, "vorlune-livekit/0.1"); }));
    ws_.binary(true);
    // Sets the limit to 16 × 1024 × 1024 = 16,777,216 bytes; a larger message fails the read,
    // which reports the connection as lost.
    ws_.read_message_max(16 * 1024 * 1024);
    // An IPv6 literal contains ':' and needs brackets, e.g. host "::1" and port "7880" give
    // "[::1]:7880".
    const std::string host_header =
        (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host) + ":" + url_.port;
    ws_.async_handshake(response_, host_header, target_, [self](beast::error_code ec) {
      if (self->finished_) return;
      if (ec) {
        // The server answered in HTTP but without switching protocols; its status, reason and body
        // become the detail, e.g. "HTTP 401 Unauthorized: …".
        if (ec == ws::error::upgrade_declined) {
          const unsigned status = self->response_.result_int();
          std::string detail = "HTTP " + std::to_string(status) + " " + std::string(self->response_.reason());
          if (!self->response_.body().empty()) detail += ": " + self->response_.body();
          return self->fail_connect(Error("o servidor LiveKit recusou a conexão", {detail}));
        }
        return self->fail_connect(Error("handshake WebSocket falhou", {describe(ec)}));
      }
      self->finished_ = true;
      self->timer_.cancel();
      // From here the stream's own timeouts keep a dead peer from holding us forever.
      beast::get_lowest_layer(self->ws_).expires_never();
      ws::stream_base::timeout opt{std::chrono::seconds(10), std::chrono::seconds(20), true};
      self->ws_.set_option(opt);
      auto done = std::move(self->done_);
      done(std::static_pointer_cast<WebSocket>(self));
      // Reading starts only after the caller holds the socket, so a message never arrives before
      // done.
      self->read_next();
    });
  }

  // Each read drains the whole buffer, so the next read starts empty.
  void read_next() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      if (self->closed_ || self->closing_) return;
      if (ec) return self->lost(Error("conexão de sinalização perdida", {describe(ec)}));
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->handlers_.on_message) self->handlers_.on_message(std::move(message));
      // on_message may have closed the socket, and then no new read is started.
      if (!self->closed_) self->read_next();
    });
  }

  // The message stays at the front of the deque until its write completes, because the buffer
  // points into it; push_back on a deque keeps existing elements where they are.
  void write_next() {
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->lost(Error("envio na sinalização falhou", {describe(ec)}));
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) {
        self->write_next();
      } else if (self->closing_) {
        self->send_close();
      }
    });
  }

  // on_closed is moved out before handlers_ is cleared, so it survives to run once. During a close
  // it is already empty, so nothing is reported, as the header says.
  void lost(Error why) {
    if (closed_) return;
    closed_ = true;
    beast::get_lowest_layer(ws_).close();
    auto on_closed = std::move(handlers_.on_closed);
    handlers_ = {};
    if (on_closed) on_closed(std::move(why));
  }

  asio::io_context& io_;
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Stream ws_;
  Handlers handlers_;
  ServerUrl url_;
  std::string target_;
  ConnectDone done_;
  ws::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool finished_ = false;  // connect completed either way
  bool closed_ = false;
  bool closing_ = false;  // close() called: the queue drains, then the close frame
};

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// conn goes out of scope here; only the shared pointers captured by its pending handlers keep it
// alive.
void WebSocket::connect(asio::io_context& io, const ServerUrl& url, const std::string& target,
                        std::chrono::milliseconds timeout, Handlers handlers, ConnectDone done) {
  if (url.tls) {
    // One context per connection: it is cheap next to a TLS handshake and keeps no global state.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
    // The handshake then fails on a certificate that does not chain to a trusted root or does not
    // match the name or address set in on_tcp.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    auto conn = std::make_shared<Connection<TlsStream>>(io, std::move(handlers), std::move(ctx));
    conn->start(url, target, timeout, std::move(done));
  } else {
    auto conn = std::make_shared<Connection<PlainStream>>(io, std::move(handlers), nullptr);
    conn->start(url, target, timeout, std::move(done));
  }
}

}  // namespace vorlune::livekit
