// The room: signalling, the publisher and subscriber peer connections, participants, events,
// resumption and full reconnection. All room state lives on the room's own thread (an
// io_context); libwebrtc callbacks and API calls are posted onto it.

#include <future>
#include <map>
#include <random>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "api/jsep.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"
#include "event_stream.hpp"
#include "internal.hpp"
#include "media_engine.hpp"
#include "signal.pb.h"
#include "url.hpp"
#include "websocket.hpp"

namespace vorlune::livekit {

namespace asio = boost::asio;
namespace wire = vorlune::livekit::wire;
using namespace std::chrono_literals;

namespace {

constexpr int kProtocolVersion = 16;
constexpr auto kRequestTimeout = 10s;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ParticipantInfo to_info(const wire::ParticipantInfo& p) { return {p.sid(), p.identity(), p.name()}; }

template <typename T>
Result<T> wait_for(std::future<Result<T>>& future, std::chrono::milliseconds timeout, const std::string& what) {
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Error(what + ": tempo esgotado (" + std::to_string(timeout.count()) + " ms)");
  }
  return future.get();
}

}  // namespace

class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  RoomCore(ServerUrl url, std::string token, RoomOptions options)
      : url_(std::move(url)), token_(std::move(token)), options_(options),
        io_(std::make_unique<asio::io_context>()),
        work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(asio::make_work_guard(*io_))),
        ping_timer_(std::make_unique<asio::steady_timer>(*io_)),
        join_timer_(std::make_unique<asio::steady_timer>(*io_)), events_(std::make_shared<EventQueue>()) {}

  ~RoomCore() { stop_thread(); }

  Result<void> start() {
    auto engine = MediaEngine::create();
    if (!engine.ok()) return std::move(engine).error();
    engine_ = std::move(engine.value());
    thread_ = std::thread([io = io_.get()] { io->run(); });

    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), done] {
      self->join(false, [done](Result<void> r) { done->set_value(std::move(r)); });
    });
    // A little past the inner bounds, so that their more precise errors come first.
    auto result = wait_for(future, options_.connect_timeout + 1s, "conexão à sala");
    if (!result.ok()) shutdown();
    return result;
  }

  // ---- API (any thread) ----

  std::shared_ptr<EventStream> events() { return events_; }
  ConnectionState state() const { return state_.load(); }
  std::string local_sid() const {
    std::lock_guard lock(info_mutex_);
    return local_.sid();
  }
  std::string local_identity() const {
    std::lock_guard lock(info_mutex_);
    return local_.identity();
  }
  std::string room_name() const {
    std::lock_guard lock(info_mutex_);
    return room_name_;
  }
  std::vector<ParticipantInfo> remotes() const {
    std::lock_guard lock(info_mutex_);
    std::vector<ParticipantInfo> out;
    for (const auto& [sid, p] : remotes_) out.push_back(to_info(p));
    return out;
  }

  Result<TrackPublication> publish(std::shared_ptr<LocalTrack> track, const TrackPublishOptions& options) {
    if (!track) return Error("trilha nula");
    if (closing_) return Error("a sala foi fechada");
    auto done = std::make_shared<std::promise<Result<TrackPublication>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), track, options, done] {
      self->start_publish(Published{track, options, nullptr},
                          [done](Result<TrackPublication> r) { done->set_value(std::move(r)); });
    });
    return wait_for(future, std::chrono::milliseconds(2 * kRequestTimeout), "publicação da trilha");
  }

  Result<void> unpublish(const std::string& sid) {
    if (closing_) return Error("a sala foi fechada");
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), sid, done] { done->set_value(self->do_unpublish(sid)); });
    return wait_for(future, std::chrono::milliseconds(kRequestTimeout), "remoção da trilha");
  }

  Result<std::vector<StatsEntry>> sender_stats(rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                               std::chrono::milliseconds timeout);

  Result<void> close() {
    if (closing_.exchange(true)) return {};
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), done] {
      self->do_close();
      done->set_value(Ok{});
    });
    auto r = wait_for(future, std::chrono::milliseconds(5000), "fechamento da sala");
    shutdown();
    return r;
  }

  template <typename F>
  void post(F&& f) {
    std::lock_guard lock(io_mutex_);
    if (io_) asio::post(*io_, std::forward<F>(f));
  }

 private:
  struct Published {
    std::shared_ptr<LocalTrack> track;
    TrackPublishOptions options;
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> rtc_track;
  };

  class PcObserver;
  struct Transport {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::unique_ptr<PcObserver> observer;
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_candidates;
    bool remote_set = false;
    bool connected = false;
  };

  // ---- libwebrtc observers: hop onto the room thread ----

  class PcObserver : public webrtc::PeerConnectionObserver {
   public:
    PcObserver(std::weak_ptr<RoomCore> room, bool subscriber, int generation)
        : room_(std::move(room)), subscriber_(subscriber), generation_(generation) {}
    // A resumption keeps the connection, and with it this observer, under a new generation.
    void retarget(int generation) { generation_.store(generation); }
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
      std::string sdp;
      candidate->ToString(&sdp);
      nlohmann::json init = {{"candidate", sdp},
                             {"sdpMid", candidate->sdp_mid()},
                             {"sdpMLineIndex", candidate->sdp_mline_index()}};
      hop([init = init.dump()](RoomCore& room, bool subscriber) { room.send_trickle(init, subscriber); });
    }
    void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
      hop([state](RoomCore& room, bool subscriber) { room.on_pc_state(subscriber, state); });
    }

   private:
    template <typename F>
    void hop(F f) {
      if (auto room = room_.lock()) {
        room->post([room, f = std::move(f), sub = subscriber_, gen = generation_.load()] {
          if (gen == room->generation_) f(*room, sub);
        });
      }
    }
    const std::weak_ptr<RoomCore> room_;
    const bool subscriber_;
    std::atomic<int> generation_;  // read on libwebrtc's threads
  };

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

  // On the room thread, from a libwebrtc callback thread.
  template <typename F>
  auto on_room(F f) {
    return [weak = weak_from_this(), f = std::move(f), gen = generation_](auto&&... args) mutable {
      auto room = weak.lock();
      if (!room) return;
      room->post([room, f, gen, args...]() mutable {
        if (gen == room->generation_) f(args...);
      });
    };
  }

  // ---- join, resume, reconnect ----

  using Done = std::function<void(Result<void>)>;

  void join(bool resume, Done done) {
    JoinQuery query{token_, kProtocolVersion, options_.auto_subscribe, resume, resume ? local_.sid() : ""};
    join_done_ = std::move(done);
    joining_resume_ = resume;
    // Each attempt is bounded as a whole: socket, answer and the primary transport.
    join_timer_->expires_after(options_.connect_timeout);
    join_timer_->async_wait([weak = weak_from_this(), gen = generation_](boost::system::error_code ec) {
      auto room = weak.lock();
      if (ec || !room || room->generation_ != gen) return;
      room->finish_join(Error("tempo esgotado ao entrar na sala"));
    });
    WebSocket::Handlers handlers;
    const int gen = generation_;
    auto weak = weak_from_this();
    handlers.on_message = [weak, gen](std::string message) {
      if (auto room = weak.lock(); room && room->generation_ == gen) room->on_signal(message);
    };
    handlers.on_closed = [weak, gen](Error why) {
      if (auto room = weak.lock(); room && room->generation_ == gen) room->on_signal_lost(std::move(why));
    };
    WebSocket::connect(*io_, url_, rtc_target(url_, query), options_.connect_timeout, std::move(handlers),
                       [weak, gen](Result<std::shared_ptr<WebSocket>> ws) {
                         auto room = weak.lock();
                         if (!room || room->generation_ != gen) {
                           if (ws.ok()) ws.value()->close();
                           return;
                         }
                         if (!ws.ok()) return room->finish_join(std::move(ws).error());
                         room->ws_ = ws.value();
                         room->last_message_ = std::chrono::steady_clock::now();
                       });
  }

  void finish_join(Result<void> result) {
    if (!join_done_) return;
    if (join_timer_) join_timer_->cancel();
    auto done = std::move(join_done_);
    join_done_ = nullptr;
    done(std::move(result));
  }

  void on_join(const wire::JoinResponse& join) {
    {
      std::lock_guard lock(info_mutex_);
      local_ = join.participant();
      room_name_ = join.room().name();
      remotes_.clear();
    }
    ping_interval_ = join.ping_interval() > 0 ? join.ping_interval() : 5;
    ping_timeout_ = join.ping_timeout() > 0 ? join.ping_timeout() : 15;
    ice_servers_.clear();
    for (const auto& s : join.ice_servers()) ice_servers_.push_back(s);
    subscriber_primary_ = join.subscriber_primary();
    for (const auto& p : join.other_participants()) {
      if (p.state() == wire::ParticipantInfo::DISCONNECTED) continue;
      {
        std::lock_guard lock(info_mutex_);
        remotes_[p.sid()] = p;
      }
      // At the first join these were here before us: no events. After a full reconnection the
      // server's list brings everyone back as arrivals.
      if (rejoining_) emit_connected(p);
    }
    if (auto r = create_transports(); !r.ok()) return finish_join(std::move(r));
    start_pings();
    if (!subscriber_primary_) {
      // The publisher is the primary transport: give it something to negotiate now.
      webrtc::DataChannelInit init;
      init.ordered = true;
      auto dc = publisher_.pc->CreateDataChannelOrError("_reliable", &init);
      if (dc.ok()) data_channel_ = dc.MoveValue();
      negotiate(nullptr);
    }
    check_connected();
  }

  Result<void> create_transports() {
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    for (const auto& s : ice_servers_) {
      webrtc::PeerConnectionInterface::IceServer server;
      for (const auto& u : s.urls()) server.urls.push_back(u);
      server.username = s.username();
      server.password = s.credential();
      config.servers.push_back(server);
    }
    for (bool subscriber : {false, true}) {
      Transport& t = subscriber ? subscriber_ : publisher_;
      t = Transport{};
      t.observer = std::make_unique<PcObserver>(weak_from_this(), subscriber, generation_);
      webrtc::PeerConnectionDependencies deps(t.observer.get());
      auto pc = engine_->factory().CreatePeerConnectionOrError(config, std::move(deps));
      if (!pc.ok()) return Error("não foi possível criar a conexão WebRTC", {pc.error().message()});
      t.pc = pc.MoveValue();
    }
    return {};
  }

  void release_transports() {
    for (Transport* t : {&publisher_, &subscriber_}) {
      if (t->pc) t->pc->Close();
      t->pc = nullptr;
      t->pending_candidates.clear();
    }
    data_channel_ = nullptr;
    // Observers go after their connections are closed and released.
    publisher_.observer.reset();
    subscriber_.observer.reset();
    offer_in_flight_ = false;
    renegotiate_ = false;
    fail_waiters(Error("conexão reiniciada"));
  }

  void on_pc_state(bool subscriber, webrtc::PeerConnectionInterface::PeerConnectionState state) {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    Transport& t = subscriber ? subscriber_ : publisher_;
    t.connected = state == S::kConnected;
    if (state == S::kConnected) {
      check_connected();
    } else if (state == S::kFailed && subscriber == subscriber_primary_ && !closing_) {
      on_signal_lost(Error("o transporte de mídia falhou"));
    }
  }

  void check_connected() {
    const Transport& primary = subscriber_primary_ ? subscriber_ : publisher_;
    if (!primary.connected || !join_done_) return;
    finish_join(Ok{});
  }

  void on_signal_lost(Error why) {
    // After the server ended the session (or we gave up), nothing revives it but a new connect.
    if (state_ == ConnectionState::disconnected && !join_done_) return;
    if (closing_ || reconnecting_ || join_done_) {
      if (join_done_) finish_join(std::move(why));
      return;
    }
    reconnecting_ = true;
    state_ = ConnectionState::reconnecting;
    if (ws_) ws_->close();
    ws_.reset();
    push({RoomEventKind::reconnecting, {}, {}, {}, false, why.message()});
    try_resume(1);
  }

  void try_resume(int attempt) {
    if (closing_) return;
    if (attempt > options_.resume_attempts || resume_refused_) {
      resume_refused_ = false;
      return try_full_reconnect(1);
    }
    // The signalling generation changes, so stale callbacks of the old socket are ignored; the
    // peer connections stay, and their observers follow the new generation.
    generation_++;
    retarget_observers();
    join(true, [this, attempt](Result<void> r) {
      if (closing_) return;
      if (!r.ok()) {
        if (ws_) ws_->close();
        ws_.reset();
        return later(backoff(attempt), [this, attempt] { try_resume(attempt + 1); });
      }
    });
  }

  void on_resumed() {
    // Resumed: the server restarts ICE on the subscriber itself; restart the publisher's.
    finish_join(Ok{});
    expect_full_list_ = true;  // the server follows a resumption with everyone it has
    if (publisher_negotiated_) negotiate(nullptr, true);
    reconnecting_ = false;
    state_ = ConnectionState::connected;
    push({RoomEventKind::reconnected, {}, {}, {}, false, {}});
  }

  void try_full_reconnect(int attempt) {
    if (closing_) return;
    if (attempt > options_.reconnect_attempts) {
      reconnecting_ = false;
      state_ = ConnectionState::disconnected;
      push({RoomEventKind::disconnected, {}, {}, {}, true, "a reconexão falhou"});
      return;
    }
    if (attempt == 1) {
      push({RoomEventKind::reconnecting, {}, {}, {}, true, {}});
      // Starting from scratch: every remote participant is gone until the server lists it again.
      std::map<std::string, wire::ParticipantInfo> gone;
      {
        std::lock_guard lock(info_mutex_);
        gone.swap(remotes_);
      }
      for (const auto& [sid, p] : gone) emit_disconnected(p);
    }
    generation_++;
    release_transports();
    publisher_negotiated_ = false;
    rejoining_ = true;
    join(false, [this, attempt](Result<void> r) {
      if (closing_) return;
      if (!r.ok()) {
        if (ws_) ws_->close();
        ws_.reset();
        generation_++;
        release_transports();
        return later(backoff(attempt), [this, attempt] { try_full_reconnect(attempt + 1); });
      }
      rejoining_ = false;
      reconnecting_ = false;
      state_ = ConnectionState::connected;
      republish_all();
      push({RoomEventKind::reconnected, {}, {}, {}, true, {}});
    });
  }

  void retarget_observers() {
    for (bool subscriber : {false, true}) {
      Transport& t = subscriber ? subscriber_ : publisher_;
      if (!t.pc) continue;
      t.observer->retarget(generation_);
    }
  }

  static std::chrono::milliseconds backoff(int attempt) {
    static constexpr int steps[] = {300, 700, 1500, 2500, 4000};
    return std::chrono::milliseconds(steps[std::min<int>(attempt - 1, 4)]);
  }

  // A timer of its own per call, so that no retry can cancel another.
  template <typename F>
  void later(std::chrono::milliseconds delay, F f) {
    auto timer = std::make_shared<asio::steady_timer>(*io_, delay);
    timer->async_wait([weak = weak_from_this(), timer, f = std::move(f)](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->closing_) f();
    });
  }

  // ---- keep-alive ----

  void start_pings() {
    ping_timer_->cancel();
    schedule_ping();
  }

  void schedule_ping() {
    ping_timer_->expires_after(std::chrono::seconds(ping_interval_));
    ping_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto room = weak.lock();
      if (ec || !room || room->closing_) return;
      if (!room->ws_) return room->schedule_ping();  // between connections: keep the timer alive
      if (std::chrono::steady_clock::now() - room->last_message_ > std::chrono::seconds(room->ping_timeout_)) {
        return room->on_signal_lost(Error("o servidor não responde aos pings"));
      }
      wire::SignalRequest req;
      req.mutable_ping_req()->set_timestamp(now_ms());
      req.mutable_ping_req()->set_rtt(room->rtt_ms_);
      room->send(req);
      room->schedule_ping();
    });
  }

  // ---- signalling ----

  void send(const wire::SignalRequest& req) {
    if (ws_) ws_->send(req.SerializeAsString());
  }

  void send_trickle(const std::string& init, bool subscriber) {
    wire::SignalRequest req;
    req.mutable_trickle()->set_candidateinit(init);
    req.mutable_trickle()->set_target(subscriber ? wire::SUBSCRIBER : wire::PUBLISHER);
    send(req);
  }

  void on_signal(const std::string& bytes) {
    last_message_ = std::chrono::steady_clock::now();
    wire::SignalResponse res;
    if (!res.ParseFromString(bytes)) return;
    switch (res.message_case()) {
      case wire::SignalResponse::kJoin:
        if (joining_resume_) {
          // A join answer to a resumption: the server started over, so must we.
          resume_refused_ = true;
          return finish_join(Error("o servidor não retomou a sessão"));
        }
        on_join(res.join());
        break;
      case wire::SignalResponse::kReconnect:
        if (joining_resume_) on_resumed();
        break;
      case wire::SignalResponse::kOffer:
        on_subscriber_offer(res.offer());
        break;
      case wire::SignalResponse::kAnswer:
        on_publisher_answer(res.answer());
        break;
      case wire::SignalResponse::kTrickle:
        on_remote_candidate(res.trickle());
        break;
      case wire::SignalResponse::kUpdate:
        if (std::exchange(expect_full_list_, false)) drop_missing(res.update());
        for (const auto& p : res.update().participants()) on_participant(p);
        break;
      case wire::SignalResponse::kTrackPublished: {
        auto it = pending_publish_.find(res.track_published().cid());
        if (it != pending_publish_.end()) {
          auto done = std::move(it->second);
          pending_publish_.erase(it);
          done(res.track_published().track());
        }
        break;
      }
      case wire::SignalResponse::kTrackUnpublished:
        break;
      case wire::SignalResponse::kLeave:
        on_leave(res.leave());
        break;
      case wire::SignalResponse::kRefreshToken:
        token_ = res.refresh_token();
        break;
      case wire::SignalResponse::kPongResp:
        rtt_ms_ = now_ms() - res.pong_resp().last_ping_timestamp();
        break;
      default:
        break;
    }
  }

  void on_leave(const wire::LeaveRequest& leave) {
    if (join_done_) return finish_join(Error("o servidor recusou a entrada na sala (leave, motivo " +
                                             std::to_string(leave.reason()) + ")"));
    if (closing_) return;
    if (leave.action() == wire::LeaveRequest::RESUME) return on_signal_lost(Error("o servidor pediu retomada"));
    if (leave.action() == wire::LeaveRequest::RECONNECT || leave.can_reconnect()) {
      if (ws_) ws_->close();
      ws_.reset();
      reconnecting_ = true;
      state_ = ConnectionState::reconnecting;
      return try_full_reconnect(1);
    }
    if (ws_) ws_->close();
    ws_.reset();
    state_ = ConnectionState::disconnected;
    push({RoomEventKind::disconnected, {}, {}, {}, false, "o servidor encerrou a sessão (motivo " +
                                                              std::to_string(leave.reason()) + ")"});
  }

  // Who left while we were away is missing from the full list that follows a resumption.
  void drop_missing(const wire::ParticipantUpdate& update) {
    std::set<std::string> listed;
    for (const auto& p : update.participants()) {
      if (p.state() != wire::ParticipantInfo::DISCONNECTED) listed.insert(p.sid());
    }
    std::vector<wire::ParticipantInfo> gone;
    {
      std::lock_guard lock(info_mutex_);
      for (auto it = remotes_.begin(); it != remotes_.end();) {
        if (listed.count(it->first)) {
          ++it;
        } else {
          gone.push_back(it->second);
          it = remotes_.erase(it);
        }
      }
    }
    for (const auto& p : gone) emit_disconnected(p);
  }

  void on_participant(const wire::ParticipantInfo& p) {
    std::string local_sid;
    {
      std::lock_guard lock(info_mutex_);
      local_sid = local_.sid();
    }
    if (p.sid() == local_sid) return;
    std::optional<wire::ParticipantInfo> old;
    std::optional<wire::ParticipantInfo> replaced;
    {
      std::lock_guard lock(info_mutex_);
      if (auto it = remotes_.find(p.sid()); it != remotes_.end()) old = it->second;
      if (p.state() == wire::ParticipantInfo::DISCONNECTED) {
        remotes_.erase(p.sid());
      } else {
        if (!old) {
          // A new session of an identity we know replaces the old one.
          for (auto it = remotes_.begin(); it != remotes_.end(); ++it) {
            if (it->second.identity() == p.identity()) {
              replaced = it->second;
              remotes_.erase(it);
              break;
            }
          }
        }
        remotes_[p.sid()] = p;
      }
    }
    if (p.state() == wire::ParticipantInfo::DISCONNECTED) {
      if (old) emit_disconnected(*old);
      return;
    }
    if (replaced) emit_disconnected(*replaced);
    if (!old) {
      emit_connected(p);
      if (p.state() == wire::ParticipantInfo::ACTIVE) push({RoomEventKind::participant_active, to_info(p)});
      return;
    }
    if (old->state() != wire::ParticipantInfo::ACTIVE && p.state() == wire::ParticipantInfo::ACTIVE) {
      push({RoomEventKind::participant_active, to_info(p)});
    }
    std::set<std::string> before, after;
    for (const auto& t : old->tracks()) before.insert(t.sid());
    for (const auto& t : p.tracks()) {
      after.insert(t.sid());
      if (!before.count(t.sid())) push({RoomEventKind::track_published, to_info(p), t.sid(), t.name()});
    }
    for (const auto& t : old->tracks()) {
      if (!after.count(t.sid())) push({RoomEventKind::track_unpublished, to_info(p), t.sid(), t.name()});
    }
  }

  void emit_connected(const wire::ParticipantInfo& p) {
    push({RoomEventKind::participant_connected, to_info(p)});
    for (const auto& t : p.tracks()) push({RoomEventKind::track_published, to_info(p), t.sid(), t.name()});
  }
  void emit_disconnected(const wire::ParticipantInfo& p) { push({RoomEventKind::participant_disconnected, to_info(p)}); }

  void push(RoomEvent e) {
    if (closing_ && (e.kind == RoomEventKind::participant_connected ||
                     e.kind == RoomEventKind::participant_disconnected)) {
      return;  // closing raises no participant events
    }
    events_->push(std::move(e));
  }

  // ---- SDP ----

  static std::unique_ptr<webrtc::SessionDescriptionInterface> parse_sdp(const wire::SessionDescription& d) {
    webrtc::SdpParseError error;
    auto type = webrtc::SdpTypeFromString(d.type());
    if (!type) return nullptr;
    return webrtc::CreateSessionDescription(*type, d.sdp(), &error);
  }

  void on_subscriber_offer(const wire::SessionDescription& offer) {
    auto desc = parse_sdp(offer);
    if (!desc || !subscriber_.pc) return;
    const std::uint32_t id = offer.id();
    auto pc = subscriber_.pc;
    pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetObserver>(on_room([this, pc, id](Result<void> r) {
      if (!r.ok() || pc != subscriber_.pc) return;
      subscriber_.remote_set = true;
      flush_candidates(subscriber_);
      pc->CreateAnswer(rtc::make_ref_counted<SdpObserver>(on_room([this, pc, id](Result<std::string> sdp) {
                         if (!sdp.ok() || pc != subscriber_.pc) return;
                         webrtc::SdpParseError err;
                         auto answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp.value(), &err);
                         if (!answer) return;
                         pc->SetLocalDescription(std::move(answer),
                                                 rtc::make_ref_counted<SetObserver>([](Result<void>) {}));
                         wire::SignalRequest req;
                         req.mutable_answer()->set_type("answer");
                         req.mutable_answer()->set_sdp(sdp.value());
                         req.mutable_answer()->set_id(id);
                         send(req);
                       })).get(),
                       webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    })));
  }

  using Waiter = std::function<void(Result<void>)>;

  // Offers on the publisher, one at a time; a request during an offer makes one more round.
  void negotiate(Waiter waiter, bool ice_restart = false) {
    if (waiter) next_waiters_.push_back(std::move(waiter));
    if (ice_restart) ice_restart_ = true;
    if (offer_in_flight_) {
      renegotiate_ = true;
      return;
    }
    start_offer();
  }

  void start_offer() {
    if (!publisher_.pc) return fail_waiters(Error("sem conexão de publicação"));
    offer_in_flight_ = true;
    current_waiters_.insert(current_waiters_.end(), std::make_move_iterator(next_waiters_.begin()),
                            std::make_move_iterator(next_waiters_.end()));
    next_waiters_.clear();
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
    opts.ice_restart = std::exchange(ice_restart_, false);
    auto pc = publisher_.pc;
    pc->CreateOffer(rtc::make_ref_counted<SdpObserver>(on_room([this, pc](Result<std::string> sdp) {
                      if (pc != publisher_.pc) return;
                      if (!sdp.ok()) return offer_failed(std::move(sdp).error());
                      webrtc::SdpParseError err;
                      auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp.value(), &err);
                      if (!offer) return offer_failed(Error("oferta inválida", {err.description}));
                      wire::SignalRequest req;
                      req.mutable_offer()->set_type("offer");
                      req.mutable_offer()->set_sdp(sdp.value());
                      req.mutable_offer()->set_id(++offer_id_);
                      pc->SetLocalDescription(std::move(offer),
                                              rtc::make_ref_counted<SetObserver>(on_room([this, pc, req](Result<void> r) {
                                                if (pc != publisher_.pc) return;
                                                if (!r.ok()) return offer_failed(std::move(r).error());
                                                send(req);
                                              })));
                    })).get(),
                    opts);
  }

  void offer_failed(Error e) {
    offer_in_flight_ = false;
    auto waiters = std::move(current_waiters_);
    current_waiters_.clear();
    for (auto& w : waiters) w(e);
    if (renegotiate_) {
      renegotiate_ = false;
      start_offer();
    }
  }

  void on_publisher_answer(const wire::SessionDescription& answer) {
    auto desc = parse_sdp(answer);
    if (!desc || !publisher_.pc) return;
    auto pc = publisher_.pc;
    pc->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<SetObserver>(on_room([this, pc](Result<void> r) {
      if (pc != publisher_.pc) return;
      if (!r.ok()) return offer_failed(std::move(r).error());
      publisher_.remote_set = true;
      publisher_negotiated_ = true;
      flush_candidates(publisher_);
      offer_in_flight_ = false;
      auto waiters = std::move(current_waiters_);
      current_waiters_.clear();
      for (auto& w : waiters) w(Ok{});
      if (renegotiate_) {
        renegotiate_ = false;
        start_offer();
      }
    })));
  }

  void fail_waiters(const Error& e) {
    auto a = std::move(current_waiters_);
    auto b = std::move(next_waiters_);
    current_waiters_.clear();
    next_waiters_.clear();
    for (auto& w : a) w(e);
    for (auto& w : b) w(e);
  }

  void on_remote_candidate(const wire::TrickleRequest& trickle) {
    Transport& t = trickle.target() == wire::SUBSCRIBER ? subscriber_ : publisher_;
    if (!t.pc) return;
    auto json = nlohmann::json::parse(trickle.candidateinit(), nullptr, false);
    if (!json.is_object() || !json.contains("candidate") || !json["candidate"].is_string()) return;
    const std::string mid = json.value("sdpMid", std::string());
    const int index = json.contains("sdpMLineIndex") && json["sdpMLineIndex"].is_number_integer()
                          ? json["sdpMLineIndex"].get<int>()
                          : 0;
    webrtc::SdpParseError err;
    std::unique_ptr<webrtc::IceCandidateInterface> c(
        webrtc::CreateIceCandidate(mid, index, json["candidate"].get<std::string>(), &err));
    if (!c) return;
    if (!t.remote_set) {
      t.pending_candidates.push_back(std::move(c));
      return;
    }
    t.pc->AddIceCandidate(c.get());
  }

  void flush_candidates(Transport& t) {
    for (auto& c : t.pending_candidates) t.pc->AddIceCandidate(c.get());
    t.pending_candidates.clear();
  }

  // ---- publication ----

  using PublishDone = std::function<void(Result<TrackPublication>)>;

  void start_publish(Published pub, PublishDone done) {
    if (closing_) return done(Error("a sala está fechada"));
    if (state_ != ConnectionState::connected && !rejoining_) return done(Error("a sala não está conectada"));
    auto& impl = pub.track->impl();
    if (!pub.rtc_track) {
      if (impl.kind == TrackKind::video) {
        if (!impl.video) return done(Error("trilha de vídeo sem fonte"));
        if (impl.video->impl().encoded && pub.options.video_codec != PublishCodec::h264) {
          return done(Error("a fonte pré-codificada só pode ser publicada com H.264"));
        }
        pub.rtc_track = engine_->factory().CreateVideoTrack(impl.cid, impl.video->impl().track_source.get());
      } else {
        if (!impl.audio) return done(Error("trilha de áudio sem fonte"));
        auto source = audio_track_source(*impl.audio);
        pub.rtc_track = engine_->factory().CreateAudioTrack(impl.cid, source.get());
      }
      if (!pub.rtc_track) return done(Error("não foi possível criar a trilha WebRTC"));
    }

    wire::SignalRequest req;
    auto* add = req.mutable_add_track();
    add->set_cid(impl.cid);
    add->set_name(impl.name);
    add->set_source(static_cast<wire::TrackSource>(static_cast<int>(pub.options.source)));
    if (!pub.options.stream.empty()) add->set_stream(pub.options.stream);
    if (impl.kind == TrackKind::video) {
      add->set_type(wire::VIDEO);
      add->set_width(impl.video->width());
      add->set_height(impl.video->height());
      auto* layer = add->add_layers();
      layer->set_quality(wire::HIGH);
      layer->set_width(impl.video->width());
      layer->set_height(impl.video->height());
      if (pub.options.video_encoding) {
        layer->set_bitrate(static_cast<std::uint32_t>(std::min<std::uint64_t>(pub.options.video_encoding->max_bitrate,
                                                                               UINT32_MAX)));
      }
      auto* codec = add->add_simulcast_codecs();
      codec->set_codec(pub.options.video_codec == PublishCodec::h264 ? "h264" : "vp8");
      codec->set_cid(impl.cid);
    } else {
      add->set_type(wire::AUDIO);
      add->set_disable_dtx(!pub.options.dtx);
      // RED is left out: this libwebrtc's RED encoder trips its own size check with the large
      // Opus packets the server's answer allows, which aborts the process.
      add->set_disable_red(true);
      if (impl.audio->channels() == 2) {
        add->set_stereo(true);
        add->add_audio_features(wire::TF_STEREO);
      }
      if (!pub.options.dtx) add->add_audio_features(wire::TF_NO_DTX);
    }
    const std::string cid = impl.cid;
    pending_publish_[cid] = [this, pub, done](Result<wire::TrackInfo> info) mutable {
      if (!info.ok()) return done(std::move(info).error());
      attach(std::move(pub), info.value(), std::move(done));
    };
    send(req);
    auto timer = std::make_shared<asio::steady_timer>(*io_, kRequestTimeout);
    timer->async_wait([weak = weak_from_this(), cid, timer](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto it = self->pending_publish_.find(cid);
      if (it == self->pending_publish_.end()) return;
      auto d = std::move(it->second);
      self->pending_publish_.erase(it);
      d(Error("o servidor não confirmou a trilha (TrackPublishedResponse)"));
    });
  }

  void attach(Published pub, const wire::TrackInfo& info, PublishDone done) {
    if (!publisher_.pc) return done(Error("sem conexão de publicação"));
    auto& impl = pub.track->impl();
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {pub.options.stream.empty() ? std::string("vorlune") : pub.options.stream};
    const bool video = impl.kind == TrackKind::video;
    if (video) {
      webrtc::RtpEncodingParameters encoding;
      if (pub.options.video_encoding) {
        if (pub.options.video_encoding->max_bitrate > 0) {
          encoding.max_bitrate_bps =
              static_cast<int>(std::min<std::uint64_t>(pub.options.video_encoding->max_bitrate, INT32_MAX));
        }
        if (pub.options.video_encoding->max_framerate > 0) {
          encoding.max_framerate = pub.options.video_encoding->max_framerate;
        }
      }
      init.send_encodings.push_back(encoding);
    }
    auto transceiver = publisher_.pc->AddTransceiver(pub.rtc_track, init);
    if (!transceiver.ok()) return done(Error("não foi possível adicionar a trilha", {transceiver.error().message()}));
    auto tr = transceiver.MoveValue();
    if (!video) {
      if (auto r = opus_only(*tr); !r.ok()) return done(std::move(r).error());
    }
    if (video) {
      if (auto r = prefer_codec(*tr, pub.options.video_codec); !r.ok()) return done(std::move(r).error());
      if (pub.options.degradation) {
        auto params = tr->sender()->GetParameters();
        switch (*pub.options.degradation) {
          case DegradationPreference::balanced:
            params.degradation_preference = webrtc::DegradationPreference::BALANCED;
            break;
          case DegradationPreference::maintain_framerate:
            params.degradation_preference = webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
            break;
          case DegradationPreference::maintain_resolution:
            params.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
            break;
        }
        if (auto e = tr->sender()->SetParameters(params); !e.ok()) {
          return done(Error("preferência de degradação recusada", {e.message()}));
        }
      }
    }
    {
      std::lock_guard lock(impl.mutex);
      impl.sid = info.sid();
      impl.room = weak_from_this();
      impl.sender = tr->sender();
    }
    pub.track->impl();
    // Re-publication after a full reconnection replaces the earlier record of the same track.
    published_.erase(std::remove_if(published_.begin(), published_.end(),
                                    [&](const Published& p) { return p.track == pub.track; }),
                     published_.end());
    published_.push_back(pub);
    TrackPublication publication{info.sid(), impl.name, impl.kind};
    negotiate([this, publication, done, info](Result<void> r) {
      if (!r.ok()) return done(std::move(r).error().context("negociação da trilha falhou"));
      push({RoomEventKind::local_track_published, {}, info.sid(), info.name()});
      done(publication);
    });
  }

  Result<void> prefer_codec(webrtc::RtpTransceiverInterface& tr, PublishCodec codec) {
    auto caps = engine_->factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
    const std::string wanted = codec == PublishCodec::h264 ? "H264" : "VP8";
    std::vector<webrtc::RtpCodecCapability> first, rest;
    for (const auto& c : caps.codecs) {
      if (c.name == wanted) {
        // Packetization mode 1 and constrained baseline first: what browsers decode everywhere.
        auto mode = c.parameters.find("packetization-mode");
        auto profile = c.parameters.find("profile-level-id");
        const bool best = codec != PublishCodec::h264 ||
                          (mode != c.parameters.end() && mode->second == "1" && profile != c.parameters.end() &&
                           profile->second.rfind("42e0", 0) == 0);
        if (best) first.insert(first.begin(), c);
        else first.push_back(c);
      } else {
        rest.push_back(c);
      }
    }
    if (first.empty()) return Error("o codec " + wanted + " não está disponível");
    first.insert(first.end(), rest.begin(), rest.end());
    if (auto e = tr.SetCodecPreferences(first); !e.ok()) {
      return Error("preferência de codec recusada", {e.message()});
    }
    return {};
  }

  Result<void> opus_only(webrtc::RtpTransceiverInterface& tr) {
    auto caps = engine_->factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO);
    std::vector<webrtc::RtpCodecCapability> codecs;
    for (const auto& c : caps.codecs) {
      std::string name = c.name;
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "opus") codecs.push_back(c);
    }
    if (codecs.empty()) return Error("o codec Opus não está disponível");
    if (auto e = tr.SetCodecPreferences(codecs); !e.ok()) return Error("preferência de codec recusada", {e.message()});
    return {};
  }

  void republish_all() {
    auto all = std::move(published_);
    published_.clear();
    for (auto& p : all) {
      start_publish(p, [](Result<TrackPublication>) {});
    }
  }

  Result<void> do_unpublish(const std::string& sid) {
    for (auto it = published_.begin(); it != published_.end(); ++it) {
      auto& impl = it->track->impl();
      std::string track_sid;
      rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
      {
        std::lock_guard lock(impl.mutex);
        track_sid = impl.sid;
        sender = impl.sender;
      }
      if (track_sid != sid) continue;
      if (publisher_.pc && sender) publisher_.pc->RemoveTrackOrError(sender);
      impl.clear_publication();
      published_.erase(it);
      push({RoomEventKind::local_track_unpublished, {}, sid, {}});
      negotiate(nullptr);
      return {};
    }
    return Error("trilha não publicada: " + sid);
  }

  void do_close() {
    closing_ = true;
    ping_timer_->cancel();
    join_timer_->cancel();
    for (auto& [cid, done] : pending_publish_) done(Error("a sala foi fechada"));
    pending_publish_.clear();
    for (auto& p : published_) {
      auto& impl = p.track->impl();
      rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
      {
        std::lock_guard lock(impl.mutex);
        sender = impl.sender;
      }
      if (publisher_.pc && sender) publisher_.pc->RemoveTrackOrError(sender);
      impl.clear_publication();
    }
    published_.clear();
    if (ws_) {
      wire::SignalRequest req;
      req.mutable_leave()->set_reason(1);  // client initiated
      req.mutable_leave()->set_action(wire::LeaveRequest::DISCONNECT);
      send(req);
      ws_->close();
      ws_.reset();
    }
    generation_++;
    release_transports();
    state_ = ConnectionState::disconnected;
    finish_join(Error("a sala foi fechada"));
  }

  // Not under io_mutex_ while joining: libwebrtc threads may be posting meanwhile.
  void stop_thread() {
    asio::io_context* io = nullptr;
    {
      std::lock_guard lock(io_mutex_);
      if (!io_) return;
      work_.reset();
      io = io_.get();
    }
    io->stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Handlers still queued hold references to this room; destroying them unrun breaks the cycle.
  void release_io() {
    std::unique_ptr<asio::io_context> io;
    {
      std::lock_guard lock(io_mutex_);
      ping_timer_.reset();
      join_timer_.reset();
      ws_.reset();
      io = std::move(io_);
    }
    io.reset();
  }

  // Ends the room thread, then the media engine (every proxy released first), then the stream.
  void shutdown() {
    if (thread_.joinable()) {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      post([self = shared_from_this(), done] {
        self->closing_ = true;
        self->do_close();
        done->set_value();
      });
      f.wait_for(5s);
    }
    stop_thread();
    engine_.reset();
    release_io();
    events_->end();
  }

  // Immutable after construction, or touched on the room thread only (unless marked).
  ServerUrl url_;
  std::string token_;
  RoomOptions options_;
  std::mutex io_mutex_;  // guards io_ being released while another thread posts
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::steady_timer> ping_timer_;
  std::unique_ptr<asio::steady_timer> join_timer_;
  std::thread thread_;
  std::unique_ptr<MediaEngine> engine_;
  std::shared_ptr<EventQueue> events_;  // thread-safe

  std::shared_ptr<WebSocket> ws_;
  int generation_ = 0;
  Done join_done_;
  bool joining_resume_ = false;
  bool rejoining_ = false;
  bool reconnecting_ = false;
  bool resume_refused_ = false;
  bool expect_full_list_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<ConnectionState> state_{ConnectionState::connected};
  std::chrono::steady_clock::time_point last_message_;
  int ping_interval_ = 5;
  int ping_timeout_ = 15;
  std::int64_t rtt_ms_ = 0;

  std::vector<wire::ICEServer> ice_servers_;
  bool subscriber_primary_ = true;
  Transport publisher_, subscriber_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel_;
  bool offer_in_flight_ = false;
  bool renegotiate_ = false;
  bool ice_restart_ = false;
  bool publisher_negotiated_ = false;
  std::uint32_t offer_id_ = 0;
  std::vector<Waiter> current_waiters_, next_waiters_;
  std::map<std::string, std::function<void(Result<wire::TrackInfo>)>> pending_publish_;
  std::vector<Published> published_;

  mutable std::mutex info_mutex_;  // guards the three below for readers on other threads
  wire::ParticipantInfo local_;
  std::string room_name_;
  std::map<std::string, wire::ParticipantInfo> remotes_;

  friend Result<std::vector<StatsEntry>> room_sender_stats(RoomCore&, rtc::scoped_refptr<webrtc::RtpSenderInterface>,
                                                           std::chrono::milliseconds);
};

// ---- statistics ----

namespace {

StatsValue member_value(const webrtc::RTCStatsMemberInterface& m) {
  using T = webrtc::RTCStatsMemberInterface;
  switch (m.type()) {
    case T::kBool: return *m.cast_to<webrtc::RTCStatsMember<bool>>();
    case T::kInt32: return static_cast<std::int64_t>(*m.cast_to<webrtc::RTCStatsMember<int32_t>>());
    case T::kUint32: return static_cast<std::uint64_t>(*m.cast_to<webrtc::RTCStatsMember<uint32_t>>());
    case T::kInt64: return static_cast<std::int64_t>(*m.cast_to<webrtc::RTCStatsMember<int64_t>>());
    case T::kUint64: return static_cast<std::uint64_t>(*m.cast_to<webrtc::RTCStatsMember<uint64_t>>());
    case T::kDouble: return *m.cast_to<webrtc::RTCStatsMember<double>>();
    case T::kString: return *m.cast_to<webrtc::RTCStatsMember<std::string>>();
    default: return m.ValueToJson();
  }
}

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(std::shared_ptr<std::promise<Result<std::vector<StatsEntry>>>> done) : done_(std::move(done)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::vector<StatsEntry> entries;
    for (const auto& stats : *report) {
      StatsEntry e;
      e.id = stats.id();
      e.type = stats.type();
      e.timestamp_us = stats.timestamp_us();
      for (const auto* m : stats.Members()) {
        if (m->is_defined()) e.members.emplace(m->name(), member_value(*m));
      }
      entries.push_back(std::move(e));
    }
    done_->set_value(std::move(entries));
  }

 private:
  std::shared_ptr<std::promise<Result<std::vector<StatsEntry>>>> done_;
};

}  // namespace

Result<std::vector<StatsEntry>> room_sender_stats(RoomCore& room, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                                  std::chrono::milliseconds timeout) {
  if (room.closing_) return Error("a sala foi fechada");
  auto done = std::make_shared<std::promise<Result<std::vector<StatsEntry>>>>();
  auto future = done->get_future();
  room.post([self = room.shared_from_this(), sender, done] {
    if (self->closing_ || !self->publisher_.pc) {
      return done->set_value(Error("a sala não tem conexão de publicação"));
    }
    self->publisher_.pc->GetStats(sender, rtc::make_ref_counted<StatsCallback>(done));
  });
  return wait_for(future, timeout, "estatísticas do RTP sender");
}

// ---- public objects ----

namespace {

class Participant final : public LocalParticipant {
 public:
  explicit Participant(std::weak_ptr<RoomCore> core) : core_(std::move(core)) {}
  std::string sid() const override {
    auto c = core_.lock();
    return c ? c->local_sid() : "";
  }
  std::string identity() const override {
    auto c = core_.lock();
    return c ? c->local_identity() : "";
  }
  Result<TrackPublication> publish_track(std::shared_ptr<LocalTrack> track,
                                         const TrackPublishOptions& options) override {
    auto c = core_.lock();
    if (!c) return Error("a sala foi fechada");
    return c->publish(std::move(track), options);
  }
  Result<void> unpublish_track(const std::string& sid) override {
    auto c = core_.lock();
    if (!c) return Error("a sala foi fechada");
    return c->unpublish(sid);
  }

 private:
  std::weak_ptr<RoomCore> core_;
};

class RoomHandle final : public Room {
 public:
  explicit RoomHandle(std::shared_ptr<RoomCore> core)
      : core_(std::move(core)), events_(core_->events()), participant_(std::make_shared<Participant>(core_)) {}
  ~RoomHandle() override { (void)close(); }

  std::shared_ptr<EventStream> events() override { return events_; }
  std::shared_ptr<LocalParticipant> local_participant() override { return participant_; }
  std::vector<ParticipantInfo> remote_participants() const override {
    std::lock_guard lock(mutex_);
    return core_ ? core_->remotes() : std::vector<ParticipantInfo>{};
  }
  std::string name() const override {
    std::lock_guard lock(mutex_);
    return core_ ? core_->room_name() : "";
  }
  ConnectionState connection_state() const override {
    std::lock_guard lock(mutex_);
    return core_ ? core_->state() : ConnectionState::disconnected;
  }
  Result<void> close() override {
    std::shared_ptr<RoomCore> core;
    {
      std::lock_guard lock(mutex_);
      core = std::move(core_);
    }
    if (!core) return {};
    return core->close();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RoomCore> core_;
  std::shared_ptr<EventStream> events_;
  std::shared_ptr<LocalParticipant> participant_;
};

}  // namespace

Result<std::shared_ptr<Room>> Room::connect(const std::string& url, const std::string& token, RoomOptions options) {
  auto parsed = parse_server_url(url);
  if (!parsed.ok()) return std::move(parsed).error().context("conexão à sala LiveKit falhou");
  auto core = std::make_shared<RoomCore>(std::move(parsed.value()), token, options);
  if (auto r = core->start(); !r.ok()) return std::move(r).error().context("conexão à sala LiveKit falhou");
  return std::shared_ptr<Room>(std::make_shared<RoomHandle>(std::move(core)));
}

}  // namespace vorlune::livekit
