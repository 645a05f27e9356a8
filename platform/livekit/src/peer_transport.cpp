/*
 * Drives one peer connection for the room: opening and closing it, bringing libwebrtc's callbacks
 * back to the room thread, and running offer/answer rounds. Callbacks are wrapped by on_room or go
 * through Observer, so they run through Hooks::dispatch under the generation they were made in,
 * and completions check that the connection they captured is still pc_ before acting. On the
 * publisher side negotiate queues waiters, start_offer creates, rewrites, sets and sends the
 * offer, and on_answer or the round's timer end the round through offer_done, which starts one
 * more round if one was asked for meanwhile. On the subscriber side on_offer sets the server's
 * offer and sends back an answer.
 */
#include "peer_transport.hpp"

#include <nlohmann/json.hpp>

#include "api/jsep.h"
#include "media_engine.hpp"
#include "opus_sdp.hpp"
#include "rtx_sdp.hpp"

namespace vorlune::livekit {

namespace {

// Takes the description handed to OnSuccess, turns it into text and deletes it; on failure the
// error message reaches the same callback.
class SdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(Result<std::string> sdp)>;
  explicit SdpObserver(Done done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    delete desc;
    done_(std::move(sdp));
  }
  void OnFailure(webrtc::RTCError error) override { done_(Error(std::string("SDP falhou: ") + error.message())); }

 private:
  Done done_;
};

// One observer class for both set calls, reporting success or the error text to one callback.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  using Done = std::function<void(Result<void>)>;
  explicit SetObserver(Done done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { finish(e); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { finish(e); }

 private:
  void finish(const webrtc::RTCError& e) {
    if (e.ok()) {
      done_(Ok{});
    } else {
      done_(Error(std::string("descrição de sessão recusada: ") + e.message()));
    }
  }
  Done done_;
};

// An unknown type string returns null before the SDP is parsed; `why` gets the reason only when
// given.
std::unique_ptr<webrtc::SessionDescriptionInterface> parse_sdp(const wire::SessionDescription& d,
                                                               std::string* why = nullptr) {
  webrtc::SdpParseError error;
  auto type = webrtc::SdpTypeFromString(d.type());
  if (!type) {
    if (why) *why = "tipo de descrição desconhecido: \"" + d.type() + "\"";
    return nullptr;
  }
  auto desc = webrtc::CreateSessionDescription(*type, d.sdp(), &error);
  if (!desc && why) *why = error.description.empty() ? "SDP inválido" : "SDP inválido: " + error.description;
  return desc;
}

}  // namespace

// libwebrtc's connection callbacks, handed to the room thread under the generation they belong to.
class PeerTransport::Observer : public webrtc::PeerConnectionObserver {
 public:
  // The dispatch function is copied in and the generation is atomic, because these callbacks run
  // on libwebrtc's threads while retarget runs on the room thread.
  Observer(PeerTransport& transport, int generation)
      : transport_(transport), dispatch_(transport.hooks_.dispatch), generation_(generation) {}
  void retarget(int generation) { generation_.store(generation); }
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    // The candidate is turned into its JSON init here, on the callback thread, so the task carries
    // only a string.
    std::string sdp;
    candidate->ToString(&sdp);
    nlohmann::json init = {
        {"candidate", sdp}, {"sdpMid", candidate->sdp_mid()}, {"sdpMLineIndex", candidate->sdp_mline_index()}};
    dispatch_(generation_.load(), [&t = transport_, init = init.dump()] {
      wire::SignalRequest req;
      req.mutable_trickle()->set_candidateinit(init);
      req.mutable_trickle()->set_target(t.target_);
      t.hooks_.send(req);
    });
  }
  void OnConnectionChange(State state) override {
    // connected_ is updated before on_state, so the hook already sees the new value.
    dispatch_(generation_.load(), [&t = transport_, state] {
      t.connected_ = state == State::kConnected;
      t.hooks_.on_state(state);
    });
  }

 private:
  PeerTransport& transport_;  // only touched on the room thread
  const Dispatch dispatch_;
  std::atomic<int> generation_;  // read on libwebrtc's threads
};

// Unified plan with one bundled transport and RTCP mux, gathering candidates continually; each ICE
// server keeps its URLs, its username, and its credential as the password.
webrtc::PeerConnectionInterface::RTCConfiguration rtc_configuration(const std::vector<wire::ICEServer>& ice_servers) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  for (const auto& s : ice_servers) {
    webrtc::PeerConnectionInterface::IceServer server;
    for (const auto& u : s.urls()) server.urls.push_back(u);
    server.username = s.username();
    server.password = s.credential();
    config.servers.push_back(server);
  }
  return config;
}

PeerTransport::PeerTransport(wire::SignalTarget target, Hooks hooks, std::chrono::milliseconds answer_limit)
    : target_(target), hooks_(std::move(hooks)), answer_limit_(answer_limit) {}

PeerTransport::~PeerTransport() = default;

// On the room thread, from a libwebrtc callback thread; the task runs only under the generation
// the call was made in.
template <typename F>
auto PeerTransport::on_room(F f) {
  // The generation is the one current when on_room wraps the callback, not when the callback
  // fires; the arguments are copied into the task so it can outlive the callback's call.
  return [dispatch = hooks_.dispatch, gen = generation_, f = std::move(f)](auto&&... args) {
    dispatch(gen, [f, args...]() mutable { f(args...); });
  };
}

Result<void> PeerTransport::open(MediaEngine& engine, const webrtc::PeerConnectionInterface::RTCConfiguration& config,
                                 int generation) {
  // The observer must exist before the connection, whose dependencies take a pointer to it, and it
  // carries the generation given here.
  generation_ = generation;
  remote_set_ = false;
  connected_ = false;
  observer_ = std::make_unique<Observer>(*this, generation);
  webrtc::PeerConnectionDependencies deps(observer_.get());
  deps.allocator = engine.port_allocator();
  auto pc = engine.factory().CreatePeerConnectionOrError(config, std::move(deps));
  if (!pc.ok()) return Error("não foi possível criar a conexão WebRTC", {pc.error().message()});
  pc_ = pc.MoveValue();
  return {};
}

void PeerTransport::close(const Error& why) {
  // The connection is closed before it is released, and held candidates, round flags and waiters
  // go with it; round_ is kept, and a bound still queued then finds no connection and does
  // nothing.
  if (pc_) pc_->Close();
  pc_ = nullptr;
  pending_candidates_.clear();
  observer_.reset();  // after its connection is closed and released
  negotiated_ = false;
  offer_in_flight_ = false;
  renegotiate_ = false;
  fail_waiters(why);
}

void PeerTransport::retarget(int generation) {
  generation_ = generation;
  // The observer exists only while a connection is open, hence the check.
  if (pc_) observer_->retarget(generation);
}

// Example: three calls during one round leave three waiters in next_waiters_ and one flag, so a
// single further round answers all three. An ICE restart asked for waits for the next offer.
void PeerTransport::negotiate(Waiter waiter, bool ice_restart) {
  if (waiter) next_waiters_.push_back(std::move(waiter));
  if (ice_restart) ice_restart_ = true;
  if (offer_in_flight_) {
    renegotiate_ = true;
    return;
  }
  start_offer();
}

void PeerTransport::start_offer() {
  // Without a connection every waiter, current and queued, fails at once.
  if (!pc_) return fail_waiters(Error("sem conexão de publicação"));
  offer_in_flight_ = true;
  // Waiters queued so far belong to this round; later ones wait for the next.
  current_waiters_.insert(current_waiters_.end(), std::make_move_iterator(next_waiters_.begin()),
                          std::make_move_iterator(next_waiters_.end()));
  next_waiters_.clear();
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
  // The restart flag is spent by this offer.
  opts.ice_restart = std::exchange(ice_restart_, false);
  auto pc = pc_;
  // Each round has a bound of its own: an answer that never comes ends this round, named, and
  // not the caller's wait as a whole.
  const std::uint64_t round = ++round_;
  if (hooks_.after) {
    // No reference to the connection: a timer still queued when the room goes must not hold one
    // past the media engine. The round's number tells it whether its round is still on.
    hooks_.after(answer_limit_, [this, round] {
      if (!pc_ || !offer_in_flight_ || round != round_) return;
      offer_done(Error("a oferta " + std::to_string(offer_id_) + " ficou sem resposta do servidor em " +
                       std::to_string(answer_limit_.count()) + " ms"));
    });
  }
  pc->CreateOffer(rtc::make_ref_counted<SdpObserver>(on_room([this, pc](Result<std::string> sdp) {
                    // A completion from a connection since replaced is dropped.
                    if (pc != pc_) return;
                    if (!sdp.ok()) return offer_done(std::move(sdp).error());
                    // The offer is rewritten and parsed again, so the description set locally is
                    // the text sent to the server.
                    const std::string text = offer_without_video_mid(offer_with_stereo_opus(sdp.value()));
                    webrtc::SdpParseError err;
                    auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, text, &err);
                    if (!offer) return offer_done(Error("oferta inválida", {err.description}));
                    wire::SignalRequest req;
                    req.mutable_offer()->set_type("offer");
                    req.mutable_offer()->set_sdp(text);
                    // The id counts the offers created and is what on_answer matches the server's
                    // answer against.
                    req.mutable_offer()->set_id(++offer_id_);
                    pc->SetLocalDescription(std::move(offer),
                                            rtc::make_ref_counted<SetObserver>(on_room([this, pc, req](Result<void> r) {
                                              if (pc != pc_) return;
                                              if (!r.ok()) return offer_done(std::move(r).error());
                                              // The offer is sent only once the local description
                                              // is set; the round then waits for on_answer or its
                                              // bound.
                                              hooks_.send(req);
                                            })));
                  })).get(),
                  opts);
}

// The round ends (answered or failed): its waiters learn how, and a round asked for meanwhile starts.
void PeerTransport::offer_done(Result<void> result) {
  // The waiters are moved out before any is called, so one that starts a new negotiation fills
  // fresh lists rather than this round's.
  offer_in_flight_ = false;
  auto waiters = std::move(current_waiters_);
  current_waiters_.clear();
  for (auto& w : waiters) w(result);
  if (renegotiate_) {
    renegotiate_ = false;
    start_offer();
  }
}

void PeerTransport::on_answer(const wire::SessionDescription& answer) {
  // Without a connection or a round in flight nothing waits for an answer (a closed connection
  // failed its waiters, a round past its bound has ended): it is stale.
  if (!pc_ || !offer_in_flight_) return;
  // Example: with offer 5 in flight, an answer to offer 4 ends the round with an error naming
  // both.
  if (answer.id() != offer_id_) {
    return offer_done(Error("o servidor respondeu à oferta " + std::to_string(answer.id()) + " em vez da oferta " +
                            std::to_string(offer_id_)));
  }
  std::string why;
  auto desc = parse_sdp(answer, &why);
  if (!desc) return offer_done(Error("a resposta do servidor à oferta " + std::to_string(offer_id_) + " não pôde ser lida", {why}));
  auto pc = pc_;
  pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetObserver>(on_room([this, pc](Result<void> r) {
    if (pc != pc_) return;
    if (!r.ok()) return offer_done(std::move(r).error());
    // Once the remote description is set, held candidates go in before the round ends well.
    remote_set_ = true;
    negotiated_ = true;
    flush_candidates();
    offer_done(Ok{});
  })));
}

// An offer that cannot be read, or one arriving with no connection, is dropped without reply; the
// answer echoes the offer's id.
void PeerTransport::on_offer(const wire::SessionDescription& offer) {
  auto desc = parse_sdp(offer);
  if (!desc || !pc_) return;
  const std::uint32_t id = offer.id();
  auto pc = pc_;
  pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetObserver>(on_room([this, pc, id](Result<void> r) {
    if (!r.ok() || pc != pc_) return;
    remote_set_ = true;
    flush_candidates();
    pc->CreateAnswer(rtc::make_ref_counted<SdpObserver>(on_room([this, pc, id](Result<std::string> sdp) {
                       if (!sdp.ok() || pc != pc_) return;
                       webrtc::SdpParseError err;
                       auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp.value(), &err);
                       if (!answer) return;
                       // The answer is sent unchanged right after the local description is asked
                       // for, without waiting for its outcome.
                       pc->SetLocalDescription(std::move(answer),
                                               rtc::make_ref_counted<SetObserver>([](Result<void>) {}));
                       wire::SignalRequest req;
                       req.mutable_answer()->set_type("answer");
                       req.mutable_answer()->set_sdp(sdp.value());
                       req.mutable_answer()->set_id(id);
                       hooks_.send(req);
                     })).get(),
                     webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  })));
}

void PeerTransport::add_remote_candidate(const std::string& init) {
  if (!pc_) return;
  // Parsing does not throw: a malformed init, one without a string candidate, or one libwebrtc
  // cannot read is ignored. A missing mid becomes empty and a missing index 0.
  auto json = nlohmann::json::parse(init, nullptr, false);
  if (!json.is_object() || !json.contains("candidate") || !json["candidate"].is_string()) return;
  const std::string mid = json.value("sdpMid", std::string());
  const int index = json.contains("sdpMLineIndex") && json["sdpMLineIndex"].is_number_integer()
                        ? json["sdpMLineIndex"].get<int>()
                        : 0;
  webrtc::SdpParseError err;
  std::unique_ptr<webrtc::IceCandidateInterface> c(
      webrtc::CreateIceCandidate(mid, index, json["candidate"].get<std::string>(), &err));
  if (!c) return;
  // Before a remote description candidates are held, in arrival order, for flush_candidates.
  if (!remote_set_) {
    pending_candidates_.push_back(std::move(c));
    return;
  }
  pc_->AddIceCandidate(c.get());
}

void PeerTransport::flush_candidates() {
  for (auto& c : pending_candidates_) pc_->AddIceCandidate(c.get());
  pending_candidates_.clear();
}

void PeerTransport::fail_waiters(const Error& e) {
  // Both lists are moved out before any waiter runs; the current ones fail before those still
  // queued.
  auto a = std::move(current_waiters_);
  auto b = std::move(next_waiters_);
  current_waiters_.clear();
  next_waiters_.clear();
  for (auto& w : a) w(e);
  for (auto& w : b) w(e);
}

}  // namespace vorlune::livekit
