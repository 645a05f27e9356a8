/*
 * Runs a loopback TCP forwarder on its own io_context thread. accept joins each connection from
 * this process to a fresh upstream socket and starts two pump loops, one per direction, each
 * writing out what it read before reading again. Every handler holds a shared_ptr to State, and
 * `refuse` and `sockets` are touched only on the io thread: refuse_next and cut post their work
 * there and block until it has run.
 */
#include "tcp_proxy.hpp"

#include <array>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "vorlune/test_env/own_connection.hpp"

namespace vorlune::livekit::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpProxy::State : std::enable_shared_from_this<TcpProxy::State> {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::endpoint target;
  // Weak pointers, so the list does not keep finished connections alive; cut closes whatever is
  // still open.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  int refuse = 0;
  std::thread thread;

  void accept() {
    auto client = std::make_shared<tcp::socket>(io);
    // Each completion re-arms accept, so connections keep being taken until the io_context stops.
    acceptor.async_accept(*client, [self = shared_from_this(), client](boost::system::error_code ec) {
      if (ec) return;
      // Only the test's own client is forwarded, and only its connections count for refuse_next.
      if (!vorlune::test_env::from_this_process(client->native_handle())) {
        client->close(ec);
        return self->accept();
      }
      if (self->refuse > 0) {
        self->refuse--;
        client->close();
        return self->accept();
      }
      auto upstream = std::make_shared<tcp::socket>(self->io);
      self->sockets.push_back(client);
      self->sockets.push_back(upstream);
      // Both sockets are listed before the upstream connects, so cut also closes a connection
      // still connecting.
      upstream->async_connect(self->target, [self, client, upstream](boost::system::error_code ec) {
        if (ec) return client->close();
        pump(client, upstream);
        pump(upstream, client);
      });
      self->accept();
    });
  }

  static void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from->async_read_some(asio::buffer(*buffer), [from, to, buffer](boost::system::error_code ec, std::size_t n) {
      // A failed read closes the other socket; its own pump then fails in turn, so both directions
      // end when either side closes.
      if (ec) {
        boost::system::error_code ignored;
        to->close(ignored);
        return;
      }
      asio::async_write(*to, asio::buffer(*buffer, n), [from, to, buffer](boost::system::error_code ec, std::size_t) {
        if (ec) {
          boost::system::error_code ignored;
          from->close(ignored);
          return;
        }
        pump(from, to);
      });
    });
  }
};

TcpProxy::TcpProxy(std::string host, int port) : state_(std::make_shared<State>()) {
  state_->target = tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  state_->accept();
  auto s = state_;
  state_->thread = std::thread([s] { s->io.run(); });
}

TcpProxy::~TcpProxy() {
  state_->io.stop();
  state_->thread.join();
}

int TcpProxy::port() const { return state_->acceptor.local_endpoint().port(); }

void TcpProxy::refuse_next(int count) {
  std::promise<void> done;
  // Capturing `done` by reference holds because the wait below returns only after the handler sets
  // it; calling this from the io thread would block that thread on itself.
  asio::post(state_->io, [this, &done, count] {
    state_->refuse = count;
    done.set_value();
  });
  done.get_future().wait();
}

void TcpProxy::cut() {
  std::promise<void> done;
  asio::post(state_->io, [this, &done] {
    for (auto& w : state_->sockets) {
      if (auto s = w.lock()) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      }
    }
    state_->sockets.clear();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vorlune::livekit::testing
