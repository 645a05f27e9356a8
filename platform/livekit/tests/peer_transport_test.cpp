// The publisher transport's offer/answer rounds against a fake signalling peer: the test plays the
// server, answering each offer with a real answer from a libwebrtc peer of its own, or with a lost,
// misdirected or unreadable one.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/jsep.h"
#include "media_engine.hpp"
#include "peer_transport.hpp"

namespace lk = vorlune::livekit;
namespace wire = vorlune::livekit::wire;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Passed to the transport as its bound on waiting for an answer. The lost-answer case waits this
// plus 3 s for the outcome, and checks that the round did not end more than 100 ms before it.
constexpr auto kAnswerLimit = 1500ms;

// What the fake server does with the offer it is sent.
enum class Reply { real_answer, none, wrong_id, unreadable_sdp };

// One promise serves both set-local and set-remote completion, so an instance can take only one
// completion; a second set_value on a std::promise throws.
class SetDone : public webrtc::SetLocalDescriptionObserverInterface, public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<webrtc::RTCError> done;
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { done.set_value(e); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { done.set_value(e); }
};

// Deletes the description it is handed and keeps only its text. On failure the text begins
// "failed: ", so the caller gets a string either way.
class MadeDone : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<std::string> sdp;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string text;
    desc->ToString(&text);
    delete desc;
    sdp.set_value(text);
  }
  void OnFailure(webrtc::RTCError error) override { sdp.set_value("failed: " + std::string(error.message())); }
};

// The observer for the answering peer; the test needs only that peer's answer, so every event is
// ignored.
class NoEvents : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

// The room's thread, a publisher transport on it, and the offers it sends.
class Rig {
 public:
  // The work guard keeps io_.run() from returning while the queue is empty, so posted tasks and
  // timers run until the destructor resets it. If the engine fails to start, the constructor
  // throws with its error text.
  Rig() : work_(asio::make_work_guard(io_)) {
    auto engine = lk::MediaEngine::create();
    if (!engine.ok()) throw std::runtime_error(engine.error().full_text());
    engine_ = std::move(engine.value());
    thread_ = std::thread([this] { io_.run(); });
    // dispatch posts every task to io_, ignoring the int. send records offers and trickled
    // candidate inits under mutex_ and wakes any waiter. after runs the task on a steady timer,
    // skipping it when the wait ends with an error code, as on cancellation.
    lk::PeerTransport::Hooks hooks{
        .dispatch = [this](int, std::function<void()> task) { asio::post(io_, std::move(task)); },
        .send =
            [this](const wire::SignalRequest& req) {
              std::lock_guard lock(mutex_);
              if (req.has_offer()) offers_.push_back(req.offer());
              if (req.has_trickle()) candidates_.push_back(req.trickle().candidateinit());
              sent_.notify_all();
            },
        .on_state = [](lk::PeerTransport::State) {},
        .after =
            [this](std::chrono::milliseconds delay, std::function<void()> task) {
              // The timer is owned by a shared_ptr captured in its own handler, so it stays alive
              // until the wait completes.
              auto timer = std::make_shared<asio::steady_timer>(io_, delay);
              timer->async_wait([timer, task = std::move(task)](boost::system::error_code ec) {
                if (!ec) task();
              });
            },
    };
    // The transport is built, opened and given a data channel on the room thread; every later call
    // into it also goes through on_room or dispatch.
    on_room([&] {
      transport_ = std::make_unique<lk::PeerTransport>(wire::PUBLISHER, hooks, kAnswerLimit);
      auto opened = transport_->open(*engine_, lk::rtc_configuration({}), 0);
      if (!opened.ok()) throw std::runtime_error(opened.error().full_text());
      webrtc::DataChannelInit init;
      channel_ = transport_->connection()->CreateDataChannelOrError("_reliable", &init).MoveValue();
    });
  }
  // Order matters: the transport is closed and dropped on the room thread while io_ still runs.
  // Then the answering peer is closed, and the guard is released and io_ stopped before joining.
  // engine_ is declared before transport_, so it is destroyed after it.
  ~Rig() {
    on_room([&] {
      transport_->close(vorlune::Error("fim do teste"));
      transport_.reset();
      channel_ = nullptr;
    });
    if (answerer_) answerer_->Close();
    answerer_ = nullptr;
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Posts f to the room thread and blocks until it has run; capturing by reference is sound only
  // because the caller waits. Calling it from the room thread itself would never return.
  template <typename F>
  void on_room(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts a round; the future is its outcome.
  std::future<vorlune::Result<void>> negotiate() {
    // The promise is shared so that it outlives this call for as long as the transport holds the
    // completion callback.
    auto done = std::make_shared<std::promise<vorlune::Result<void>>>();
    auto outcome = done->get_future();
    on_room([&] { transport_->negotiate([done](vorlune::Result<void> r) { done->set_value(std::move(r)); }); });
    return outcome;
  }

  // Waits up to limit for an offer and takes the oldest, first in first out; nullopt if none
  // arrives in time.
  std::optional<wire::SessionDescription> next_offer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!sent_.wait_for(lock, limit, [&] { return !offers_.empty(); })) return std::nullopt;
    auto offer = offers_.front();
    offers_.pop_front();
    return offer;
  }

  // The answer a real peer gives to `offer`.
  std::string real_answer(const wire::SessionDescription& offer) {
    // Each call makes a fresh answering peer, releasing the previous one. It runs on the test
    // thread and blocks on both futures, and the remote offer must be set before CreateAnswer.
    webrtc::PeerConnectionDependencies deps(&answerer_events_);
    answerer_ = engine_->factory().CreatePeerConnectionOrError(lk::rtc_configuration({}), std::move(deps)).MoveValue();
    webrtc::SdpParseError error;
    auto remote = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer.sdp(), &error);
    auto set = rtc::make_ref_counted<SetDone>();
    auto set_done = set->done.get_future();
    answerer_->SetRemoteDescription(std::move(remote), set);
    EXPECT_TRUE(set_done.get().ok());
    auto made = rtc::make_ref_counted<MadeDone>();
    auto answer = made->sdp.get_future();
    answerer_->CreateAnswer(made.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    // On failure this is the "failed: ..." text, which then reaches the transport as an answer
    // SDP.
    return answer.get();
  }

  // The local candidates trickled so far (their JSON inits), once `pred` holds for them.
  std::optional<std::vector<std::string>> candidates_when(const std::function<bool(const std::vector<std::string>&)>& pred,
                                                          std::chrono::milliseconds limit) {
    // pred is evaluated under mutex_ on each wake-up. Once it holds, a copy of every candidate
    // trickled so far is returned.
    std::unique_lock lock(mutex_);
    if (!sent_.wait_for(lock, limit, [&] { return pred(candidates_); })) return std::nullopt;
    return candidates_;
  }

  void deliver(const wire::SessionDescription& answer) {
    // Hands the answer to the transport on the room thread and returns after on_answer has run.
    on_room([&] { transport_->on_answer(answer); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<lk::MediaEngine> engine_;
  std::thread thread_;
  std::unique_ptr<lk::PeerTransport> transport_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  NoEvents answerer_events_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> answerer_;
  std::mutex mutex_;
  std::condition_variable sent_;
  std::deque<wire::SessionDescription> offers_;
  std::vector<std::string> candidates_;
};

// The TCP sockets of this process in the listening state, as "address:port" in the kernel's hex.
std::vector<std::string> own_listening_tcp_sockets() {
  // A socket descriptor's link target reads "socket:[inode]". substr(8, size - 9) keeps what lies
  // between the brackets; for "socket:[12345]" (14 characters) that is substr(8, 5), giving
  // "12345".
  std::set<std::string> own;  // socket inodes behind this process's descriptors
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> listening;
  // Both the IPv4 and IPv6 tables are read, and a row counts when its state field is "0A"
  // (listening) and its inode belongs to one of this process's sockets.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Whitespace-separated columns read in table order; the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && own.contains(inode)) listening.push_back(local);
    }
  }
  return listening;
}

bool has(const std::string& candidate, const char* word) { return candidate.find(word) != std::string::npos; }

// Another local user's connections to a listening ICE-TCP port cost the program a descriptor
// each and its network thread's time: the candidates gathered never listen. TCP ones dial out.
TEST(LiveKitPeerTransport, CandidatesAreGatheredWithoutAListeningSocket) {
  Rig rig;
  // The future is kept but never completed by an answer; only the gathering that the offer starts
  // is under test.
  const auto round = rig.negotiate();  // left unanswered: gathering starts with the offer
  ASSERT_TRUE(rig.next_offer(5s)) << "the transport sent no offer";
  // Host candidates for UDP and TCP on loopback at least (the engine keeps loopback).
  const auto gathered = rig.candidates_when(
      [](const std::vector<std::string>& cs) {
        // Requires a UDP host candidate and any TCP candidate. The spaces around udp and tcp match
        // the transport field, not a longer word such as tcptype.
        return std::any_of(cs.begin(), cs.end(), [](const auto& c) { return has(c, " udp ") && has(c, "typ host"); }) &&
               std::any_of(cs.begin(), cs.end(), [](const auto& c) { return has(c, " tcp "); });
      },
      10s);
  ASSERT_TRUE(gathered) << "no UDP and TCP host candidates within 10 s";
  for (const auto& c : *gathered) {
    SCOPED_TRACE(c);
    // The passive and simultaneous-open TCP types take incoming connections, so each TCP candidate
    // has to be active.
    EXPECT_FALSE(has(c, "tcptype passive") || has(c, "tcptype so")) << "a TCP candidate that waits for connections";
    if (has(c, " tcp ")) EXPECT_TRUE(has(c, "tcptype active"));
  }
  // Checked against the kernel's tables as well, so a listening socket opened without ever being
  // advertised still fails the test.
  EXPECT_EQ(own_listening_tcp_sockets(), std::vector<std::string>{});
}

TEST(LiveKitPeerTransport, EachOfferAnswerRoundEndsWithAnErrorThatNamesWhatWentWrong) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // empty: the round succeeds
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"a real answer", Reply::real_answer, "", 5s},
      {"a lost answer", Reply::none, "ficou sem resposta do servidor em 1500 ms", kAnswerLimit + 3s},
      {"an answer to another offer", Reply::wrong_id, "o servidor respondeu à oferta", 1s},
      {"an unreadable answer", Reply::unreadable_sdp, "não pôde ser lida", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig per case, so a failed round cannot carry over into the next case.
    Rig rig;
    auto outcome = rig.negotiate();
    auto offer = rig.next_offer(5s);
    ASSERT_TRUE(offer) << "the transport sent no offer";
    // The id is 0 only if the transport never set one.
    ASSERT_GT(offer->id(), 0u) << "an offer carries the id its answer must name";
    // The clock starts once the offer has been taken, so the lost-answer bound is measured from
    // here.
    const auto answered = std::chrono::steady_clock::now();
    wire::SessionDescription answer;
    answer.set_type("answer");
    answer.set_id(offer->id());
    switch (c.reply) {
      case Reply::real_answer:
        answer.set_sdp(rig.real_answer(*offer));
        rig.deliver(answer);
        break;
      case Reply::none:
        break;
      case Reply::wrong_id:
        answer.set_sdp(rig.real_answer(*offer));
        // A real answer whose id is seven past the offer's, so only the id is wrong.
        answer.set_id(offer->id() + 7);
        rig.deliver(answer);
        break;
      case Reply::unreadable_sdp:
        answer.set_sdp("v=0\r\nthis is no session description\r\n");
        rig.deliver(answer);
        break;
    }
    ASSERT_EQ(outcome.wait_for(c.within), std::future_status::ready) << "the round outlived its bound";
    auto result = outcome.get();
    // An empty expected error means the round must succeed, and the error checks are skipped.
    if (*c.error == '\0') {
      EXPECT_TRUE(result.ok()) << result.error().full_text();
      continue;
    }
    ASSERT_FALSE(result.ok());
    // The error text must contain both the case's phrase and the offer's id in decimal.
    EXPECT_NE(result.error().full_text().find(c.error), std::string::npos) << result.error().full_text();
    EXPECT_NE(result.error().full_text().find(std::to_string(offer->id())), std::string::npos)
        << "the error names the offer: " << result.error().full_text();
    if (c.reply == Reply::none) {
      // 100 ms of slack for the time between the transport sending the offer and this test taking
      // it.
      EXPECT_GE(std::chrono::steady_clock::now() - answered, kAnswerLimit - 100ms) << "ended before its bound";
    }
  }
}

// A round that failed leaves the transport able to negotiate again: the next offer, answered
// properly, succeeds, and a late answer to the failed round is ignored.
TEST(LiveKitPeerTransport, AfterALostAnswerTheNextRoundSucceedsAndTheLateAnswerIsIgnored) {
  Rig rig;
  auto first = rig.negotiate();
  auto lost = rig.next_offer(5s);
  ASSERT_TRUE(lost);
  // The first round, left unanswered, must fail within its bound plus 3 s.
  ASSERT_EQ(first.wait_for(kAnswerLimit + 3s), std::future_status::ready);
  ASSERT_FALSE(first.get().ok());

  wire::SessionDescription late;
  late.set_type("answer");
  late.set_id(lost->id());
  late.set_sdp(rig.real_answer(*lost));
  // Delivered after its round has already failed; the check that it is ignored is that the next
  // round still succeeds.
  rig.deliver(late);  // nothing waits for it any more

  auto second = rig.negotiate();
  auto offer = rig.next_offer(5s);
  ASSERT_TRUE(offer);
  // Ids increase from round to round, so the late answer's id cannot match the new offer.
  EXPECT_GT(offer->id(), lost->id());
  wire::SessionDescription answer;
  answer.set_type("answer");
  answer.set_id(offer->id());
  answer.set_sdp(rig.real_answer(*offer));
  rig.deliver(answer);
  // Succeeds only with the answer to this round's own offer, despite the stale one delivered just
  // before.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  auto result = second.get();
  EXPECT_TRUE(result.ok()) << result.error().full_text();
}

}  // namespace
