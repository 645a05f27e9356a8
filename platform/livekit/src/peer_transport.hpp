#pragma once
// One of the room's two peer connections (publisher or subscriber): its observer, the remote
// candidates that wait for the remote description, and the offer/answer rounds. Room thread only;
// libwebrtc's callbacks come back through `Hooks::dispatch`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/peer_connection_interface.h"
#include "signal.pb.h"
#include "vorlune/error.hpp"

namespace vorlune::livekit {

class MediaEngine;

// Runs a task on the room's thread, unless the room has moved on from `generation` meanwhile.
using Dispatch = std::function<void(int generation, std::function<void()> task)>;

webrtc::PeerConnectionInterface::RTCConfiguration rtc_configuration(const std::vector<wire::ICEServer>& ice_servers);

class PeerTransport {
 public:
  using State = webrtc::PeerConnectionInterface::PeerConnectionState;
  using Waiter = std::function<void(Result<void>)>;
  struct Hooks {
    Dispatch dispatch;
    std::function<void(const wire::SignalRequest&)> send;
    std::function<void(State)> on_state;
    // Runs a task on the room's thread after `delay` (the bound of an offer/answer round).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
  };

  // `answer_limit` bounds each offer/answer round, from the offer's creation to the answer set.
  PeerTransport(wire::SignalTarget target, Hooks hooks, std::chrono::milliseconds answer_limit);
  ~PeerTransport();
  PeerTransport(const PeerTransport&) = delete;
  PeerTransport& operator=(const PeerTransport&) = delete;

  // A connection from the engine's factory, with a port allocator of the engine's.
  Result<void> open(MediaEngine& engine, const webrtc::PeerConnectionInterface::RTCConfiguration& config,
                    int generation);
  // Closes and releases the connection (its observer after it); waiting negotiations fail with `why`.
  void close(const Error& why);
  // A resumption keeps the connection under a new generation.
  void retarget(int generation);

  // Null while closed.
  webrtc::PeerConnectionInterface* connection() const { return pc_.get(); }
  bool connected() const { return connected_; }
  // The publisher has had an answer since it was opened.
  bool negotiated() const { return negotiated_; }

  // Publisher: offers one at a time; a request during an offer makes one more round.
  void negotiate(Waiter waiter, bool ice_restart = false);
  // The server's answer to the offer in flight: one that names another offer, or that cannot be
  // read, ends the round with an error instead of leaving it to its bound.
  void on_answer(const wire::SessionDescription& answer);
  // Subscriber: answers the server's offer.
  void on_offer(const wire::SessionDescription& offer);
  // A remote candidate (the trickle's JSON init); held until the remote description is set.
  void add_remote_candidate(const std::string& init);

 private:
  class Observer;

  template <typename F>
  auto on_room(F f);
  void start_offer();
  void offer_done(Result<void> result);
  void flush_candidates();
  void fail_waiters(const Error& e);

  const wire::SignalTarget target_;
  const Hooks hooks_;
  const std::chrono::milliseconds answer_limit_;
  std::uint64_t round_ = 0;  // counts the rounds started, so that a round's bound knows its own
  int generation_ = 0;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::unique_ptr<Observer> observer_;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_candidates_;
  bool remote_set_ = false;
  bool connected_ = false;
  bool negotiated_ = false;
  bool offer_in_flight_ = false;
  bool renegotiate_ = false;
  bool ice_restart_ = false;
  std::uint32_t offer_id_ = 0;
  std::vector<Waiter> current_waiters_, next_waiters_;
};

}  // namespace vorlune::livekit
