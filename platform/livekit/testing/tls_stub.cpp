/*
 * Runs a loopback stub server on its own io_context thread, behaving as the Kind given at
 * construction. An Acceptor functor re-arms itself after each connection; a connection from this
 * process is counted and kept in `held` so it stays open. For untrusted_tls it is wrapped in a TLS
 * stream that starts a handshake with a fresh self-signed certificate; otherwise it is left
 * unanswered, and for recording_tcp a Recorder reads it into `received`.
 */
#include "tls_stub.hpp"

#include "vorlune/test_env/own_connection.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>
#include <vector>

namespace vorlune::livekit::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct StubServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  // Keeps every accepted socket or stream alive until the server is destroyed, so the peer sees an
  // open connection that nothing answers.
  std::vector<std::shared_ptr<void>> held;
  std::thread thread;
  Kind kind;
  // Guards `accepted` and `received`, which test threads read while the io thread writes them.
  mutable std::mutex mutex;
  int accepted = 0;
  std::string received;
};

namespace {

// A fresh self-signed certificate for "localhost", signed by nobody anyone trusts.
void self_signed(asio::ssl::context& ctx) {
  // RSA-2048 key, serial 1, valid from a minute ago to an hour ahead; issuer equals subject, so
  // the certificate signs itself with SHA-256.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

StubServer::StubServer(Kind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == Kind::untrusted_tls) self_signed(state_->tls);
  // The handlers' raw State pointers rely on the destructor stopping and joining the io thread
  // before state_ is released.
  auto* s = state_.get();
  // Reads until the peer closes, appending every byte to the record.
  struct Recorder {
    State* s;
    std::shared_ptr<tcp::socket> socket;
    void operator()() const {
      auto buffer = std::make_shared<std::array<char, 4096>>();
      socket->async_read_some(asio::buffer(*buffer), [r = *this, buffer](boost::system::error_code ec, std::size_t n) {
        {
          std::lock_guard lock(r.s->mutex);
          // Bytes are appended before the error is checked; reading stops at the first error, end
          // of stream included.
          r.s->received.append(buffer->data(), n);
        }
        if (!ec) r();
      });
    }
  };
  struct Acceptor {
    State* s;
    void operator()() const {
      auto socket = std::make_shared<tcp::socket>(s->io);
      s->acceptor.async_accept(*socket, [s = s, socket](boost::system::error_code ec) {
        if (ec) return;
        // What the test's own client sent is all that counts: another process's connection goes.
        if (!vorlune::test_env::from_this_process(socket->native_handle())) {
          socket->close(ec);
          return Acceptor{s}();
        }
        {
          std::lock_guard lock(s->mutex);
          ++s->accepted;
        }
        if (s->kind == Kind::untrusted_tls) {
          auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*socket), s->tls);
          s->held.push_back(stream);
          // The handshake's outcome is ignored; the connection was already counted either way.
          stream->async_handshake(asio::ssl::stream_base::server, [stream](boost::system::error_code) {});
        } else {
          s->held.push_back(socket);  // accepted, never answered
          if (s->kind == Kind::recording_tcp) Recorder{s, socket}();
        }
        Acceptor{s}();
      });
    }
  };
  Acceptor{s}();
  state_->thread = std::thread([s] { s->io.run(); });
}

StubServer::~StubServer() {
  state_->io.stop();
  state_->thread.join();
}

int StubServer::port() const { return state_->acceptor.local_endpoint().port(); }

int StubServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::string StubServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace vorlune::livekit::testing
