// The room: joining, resumption and full reconnection over the signalling connection and the
// two peer transports; it hands participant updates to the registry and publications to the
// publication builder. All room state lives on the room's own thread (an io_context); libwebrtc
// callbacks and API calls are posted onto it.

#include <future>
#include <map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "event_stream.hpp"
#include "internal.hpp"
#include "media_engine.hpp"
#include "participant_registry.hpp"
#include "peer_transport.hpp"
#include "publication.hpp"
#include "reconnection_policy.hpp"
#include "signal.pb.h"
#include "signal_connection.hpp"
#include "url.hpp"
#include "websocket.hpp"

namespace vorlune::livekit {

namespace asio = boost::asio;
namespace wire = vorlune::livekit::wire;
using namespace std::chrono_literals;

namespace {

// Sent as the protocol field of every join query.
constexpr int kProtocolVersion = 16;
constexpr auto kRequestTimeout = 10s;

// Blocks the calling thread. On timeout the posted task still holds the shared promise and may set
// it later, and that value is then discarded.
template <typename T>
Result<T> wait_for(std::future<Result<T>>& future, std::chrono::milliseconds timeout, const std::string& what) {
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Error(what + ": tempo esgotado (" + std::to_string(timeout.count()) + " ms)");
  }
  return future.get();
}

}  // namespace

// Owns the room thread (an io_context) and all session state. API methods on other threads post a
// task and wait on a future, and generation_ marks which socket and transport callbacks are still
// current.
class RoomCore : public std::enable_shared_from_this<RoomCore> {
 public:
  // The work guard keeps io_->run() from returning while the queue is empty; transports and engine
  // are made in start(), not here.
  RoomCore(ServerUrl url, std::string token, RoomOptions options)
      : url_(std::move(url)), token_(std::move(token)), options_(options),
        io_(std::make_unique<asio::io_context>()),
        work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(asio::make_work_guard(*io_))),
        join_timer_(std::make_unique<asio::steady_timer>(*io_)),
        signal_(std::make_unique<SignalConnection>(*io_)), events_(std::make_shared<EventQueue>()),
        policy_(options.resume_attempts, options.reconnect_attempts) {}

  ~RoomCore() { stop_thread(); }

  Result<void> start() {
    publisher_ = std::make_unique<PeerTransport>(wire::PUBLISHER, transport_hooks(false), kRequestTimeout);
    subscriber_ = std::make_unique<PeerTransport>(wire::SUBSCRIBER, transport_hooks(true), kRequestTimeout);
    auto engine = MediaEngine::create(options_.extra_field_trials);
    if (!engine.ok()) return std::move(engine).error();
    engine_ = std::move(engine.value());
    // The thread holds a raw io pointer; stop_thread joins it before release_io destroys the
    // context.
    thread_ = std::thread([io = io_.get()] { io->run(); });

    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), done] {
      self->join(false, [done](Result<void> r) { done->set_value(std::move(r)); });
    });
    // A little past the inner bounds, so that their more precise errors come first.
    auto result = wait_for(future, options_.connect_timeout + 1s, "conexão à sala");
    // A failed connect tears everything down, so the core cannot be started again.
    if (!result.ok()) shutdown();
    return result;
  }

  // ---- API (any thread) ----

  std::shared_ptr<EventStream> events() { return events_; }
  // state_ is atomic, so it is read without info_mutex_.
  ConnectionState state() const { return state_.load(); }
  std::string local_sid() const {
    // participants_ is written on the room thread by joins and updates, hence the lock for readers
    // here.
    std::lock_guard lock(info_mutex_);
    return participants_.local().sid();
  }
  std::string local_identity() const {
    std::lock_guard lock(info_mutex_);
    return participants_.local().identity();
  }
  std::string room_name() const {
    std::lock_guard lock(info_mutex_);
    return room_name_;
  }
  std::vector<ParticipantInfo> remotes() const {
    std::lock_guard lock(info_mutex_);
    return participants_.remotes();
  }
  std::vector<ParticipantInfo> at_first_join() const {
    std::lock_guard lock(info_mutex_);
    return participants_.at_first_join();
  }

  Result<TrackPublication> publish(std::shared_ptr<LocalTrack> track, const TrackPublishOptions& options) {
    if (!track) return Error("trilha nula");
    if (!internals_of<LocalTrackInternals>(*track)) return Error("trilha de outra implementação");
    // A cheap early exit; start_publish checks again on the room thread, since close may happen in
    // between.
    if (closing_) return Error("a sala foi fechada");
    auto done = std::make_shared<std::promise<Result<TrackPublication>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), track, options, done] {
      self->start_publish(Published{track, options, nullptr},
                          [done](Result<TrackPublication> r) { done->set_value(std::move(r)); });
    });
    // Past its two inner bounds (the server's confirmation, then the offer/answer round), so that
    // their errors, which name the step, come first.
    return wait_for(future, std::chrono::milliseconds(2 * kRequestTimeout + 2s), "publicação da trilha");
  }

  Result<void> unpublish(const std::string& sid) {
    if (closing_) return Error("a sala foi fechada");
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    // The whole unpublish runs on the room thread, so published_ needs no lock.
    post([self = shared_from_this(), sid, done] { done->set_value(self->do_unpublish(sid)); });
    return wait_for(future, std::chrono::milliseconds(kRequestTimeout), "remoção da trilha");
  }

  Result<void> close() {
    // A second close returns at once without waiting, because mark_closing reports the room was
    // already closing.
    if (mark_closing()) return {};
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    post([self = shared_from_this(), done] {
      self->do_close();
      done->set_value(Ok{});
    });
    // shutdown runs whether or not do_close finished within 5 s.
    auto r = wait_for(future, std::chrono::milliseconds(5000), "fechamento da sala");
    shutdown();
    return r;
  }

  template <typename F>
  void post(F&& f) {
    // Under io_mutex_ so release_io cannot destroy io_ mid-post; once it is gone the task is
    // dropped, and any waiter ends on its timeout.
    std::lock_guard lock(io_mutex_);
    if (io_) asio::post(*io_, std::forward<F>(f));
  }

 private:
  // rtc_track stays null until the first start_publish creates it, and is reused when the track is
  // republished after a full reconnection.
  struct Published {
    std::shared_ptr<LocalTrack> track;
    TrackPublishOptions options;
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> rtc_track;
  };

  // The transports' callbacks run on the room thread, and only in the generation they were made
  // in; with the room alive, so `this` is safe there.
  PeerTransport::Hooks transport_hooks(bool subscriber) {
    // Only dispatch guards against a dead room, with a weak pointer; send, on_state and after
    // capture this directly.
    return {
        .dispatch =
            [weak = weak_from_this()](int generation, std::function<void()> task) {
              auto room = weak.lock();
              if (!room) return;
              room->post([room, generation, task = std::move(task)] {
                // The generation is compared when the task runs, so work posted by a transport
                // before try_resume or a reconnect bumped generation_ is dropped.
                if (generation == room->generation_) task();
              });
            },
        .send = [this](const wire::SignalRequest& req) { signal_->send(req); },
        .on_state = [this, subscriber](PeerTransport::State state) { on_transport_state(subscriber, state); },
        .after = [this](std::chrono::milliseconds delay, std::function<void()> task) { later(delay, std::move(task)); },
    };
  }

  // Every published track passed the check in publish().
  static LocalTrackInternals& internals(LocalTrack& track) { return *internals_of<LocalTrackInternals>(track); }

  // subscriber_primary_ starts true and is replaced by each join answer.
  PeerTransport& primary() { return subscriber_primary_ ? *subscriber_ : *publisher_; }

  // ---- join, resume, reconnect ----

  using Done = std::function<void(Result<void>)>;

  void join(bool resume, Done done) {
    // A resumption sends the local sid so the server can find the session; token_ may have been
    // replaced by a RefreshToken message.
    JoinQuery query{.token = token_,
                    .protocol = kProtocolVersion,
                    .auto_subscribe = options_.auto_subscribe,
                    .reconnect = resume,
                    .participant_sid = resume ? local_sid() : ""};
    // Storing join_done_ marks a join as pending; finish_join, check_connected and on_signal_lost
    // all test it.
    join_done_ = std::move(done);
    joining_resume_ = resume;
    // Each attempt is bounded as a whole: socket, answer and the primary transport.
    join_timer_->expires_after(options_.connect_timeout);
    // The timer remembers the generation: a timeout from an earlier attempt, or one cancelled by
    // finish_join (ec set), does nothing.
    join_timer_->async_wait([weak = weak_from_this(), gen = generation_](boost::system::error_code ec) {
      auto room = weak.lock();
      if (ec || !room || room->generation_ != gen) return;
      room->finish_join(Error("tempo esgotado ao entrar na sala"));
    });
    WebSocket::Handlers handlers;
    // Every handler below is tied to this generation, so messages from a superseded socket are
    // ignored.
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
                           // A socket that opens after its attempt was superseded is closed, as
                           // nothing else would own it.
                           if (ws.ok()) ws.value()->close();
                           return;
                         }
                         if (!ws.ok()) return room->finish_join(std::move(ws).error());
                         // From here the join continues in on_signal, when the server's answer
                         // arrives.
                         room->signal_->attach(ws.value());
                       });
  }

  void finish_join(Result<void> result) {
    // Idempotent: only the first result of a join is delivered.
    if (!join_done_) return;
    if (join_timer_) join_timer_->cancel();
    // join_done_ is cleared before the call, so a finish_join reached from inside the callback
    // finds nothing pending.
    auto done = std::move(join_done_);
    join_done_ = nullptr;
    done(std::move(result));
  }

  void on_join(const wire::JoinResponse& join) {
    ParticipantRegistry::Events arrivals;
    {
      std::lock_guard lock(info_mutex_);
      room_name_ = join.room().name();
      // rejoining_ tells the registry whether this join follows a full reconnection.
      arrivals = participants_.join(join, rejoining_);
    }
    push_all(arrivals);
    ice_servers_.assign(join.ice_servers().begin(), join.ice_servers().end());
    subscriber_primary_ = join.subscriber_primary();
    // A transport that fails to open ends the join with its error.
    if (auto r = open_transports(); !r.ok()) return finish_join(std::move(r));
    // Zero intervals from the server fall back to a 5 s ping and a 15 s timeout.
    signal_->start_keepalive(std::chrono::seconds(join.ping_interval() > 0 ? join.ping_interval() : 5),
                             std::chrono::seconds(join.ping_timeout() > 0 ? join.ping_timeout() : 15),
                             [this] { on_signal_lost(Error("o servidor não responde aos pings")); });
    // With the subscriber primary the server's offer starts negotiation; a primary publisher needs
    // a data channel to produce an offer.
    if (!subscriber_primary_) {
      // The publisher is the primary transport: give it something to negotiate now.
      webrtc::DataChannelInit init;
      init.ordered = true;
      auto dc = publisher_->connection()->CreateDataChannelOrError("_reliable", &init);
      // A failed data channel is not an error: negotiation is started either way.
      if (dc.ok()) data_channel_ = dc.MoveValue();
      publisher_->negotiate(nullptr);
    }
    // Finishes the join now if the primary is already connected; otherwise on_transport_state does
    // it when the primary reports kConnected.
    check_connected();
  }

  Result<void> open_transports() {
    const auto config = rtc_configuration(ice_servers_);
    for (PeerTransport* t : {publisher_.get(), subscriber_.get()}) {
      // Both transports are opened under the current generation; the first failure stops and is
      // returned.
      if (auto r = t->open(*engine_, config, generation_); !r.ok()) return r;
    }
    return {};
  }

  void release_transports() {
    const Error why("conexão reiniciada");
    publisher_->close(why);
    subscriber_->close(why);
    // Drops the room's reference to the reliable channel; a later primary-publisher join makes a
    // new one.
    data_channel_ = nullptr;
  }

  void on_transport_state(bool subscriber, PeerTransport::State state) {
    if (state == PeerTransport::State::kConnected) {
      check_connected();
    } else if (state == PeerTransport::State::kFailed && subscriber == subscriber_primary_ && !closing_) {
      on_signal_lost(Error("o transporte de mídia falhou"));
    }
  }

  void check_connected() {
    // A resumption succeeds only on the server's answer (on_resumed): the media transports stay
    // up through the loss of the signalling, so one reporting "connected" then proves nothing.
    if (joining_resume_ || !primary().connected() || !join_done_) return;
    finish_join(Ok{});
  }

  void on_signal_lost(Error why) {
    // After the server ended the session (or we gave up), nothing revives it but a new connect.
    if (state_ == ConnectionState::disconnected && !join_done_) return;
    if (closing_ || reconnecting_ || join_done_) {
      // During a join the loss fails only that join, and the attempt's own callback decides what
      // follows.
      if (join_done_) finish_join(std::move(why));
      return;
    }
    reconnecting_ = true;
    state_ = ConnectionState::reconnecting;
    signal_->drop();
    push({.kind = RoomEventKind::reconnecting, .reason = why.message()});
    // begin() is resume attempt 1 with no pause, so it runs at once.
    run(policy_.begin());
  }

  void run(ReconnectionPolicy::Attempt attempt) {
    if (closing_) return;
    switch (attempt.step) {
      case ReconnectionPolicy::Step::resume: return try_resume();
      case ReconnectionPolicy::Step::full_reconnect: return try_full_reconnect(attempt.number);
      case ReconnectionPolicy::Step::give_up: return give_up();
    }
  }

  // The attempt failed: the policy says what follows, after its pause.
  void attempt_failed() {
    // resume_refused_ is read and reset in one step, so it affects only this failure.
    auto next = policy_.after_failure(std::exchange(resume_refused_, false));
    // The timer's closing_ check keeps a scheduled attempt from running after close.
    later(next.delay, [this, next] { run(next); });
  }

  void try_resume() {
    // The signalling generation changes, so stale callbacks of the old socket are ignored; the
    // peer connections stay, and their observers follow the new generation.
    generation_++;
    publisher_->retarget(generation_);
    subscriber_->retarget(generation_);
    join(true, [this](Result<void> r) {
      // Success is handled by on_resumed, which sets the state itself, so only failures go on.
      if (closing_ || r.ok()) return;
      signal_->drop();
      attempt_failed();
    });
  }

  void on_resumed() {
    // Resumed: the server restarts ICE on the subscriber itself; restart the publisher's.
    finish_join(Ok{});
    // The next participant update is treated as the server's complete list.
    expect_full_list_ = true;  // the server follows a resumption with everyone it has
    // Only if the publisher ever negotiated; otherwise there is no session to restart.
    if (publisher_->negotiated()) publisher_->negotiate(nullptr, true);
    reconnecting_ = false;
    state_ = ConnectionState::connected;
    push({.kind = RoomEventKind::reconnected});
  }

  void try_full_reconnect(int attempt) {
    // The reconnecting event and participant departures go out once, on the first full attempt
    // only.
    if (attempt == 1) {
      push({.kind = RoomEventKind::reconnecting, .full_reconnect = true});
      ParticipantRegistry::Events departures;
      {
        std::lock_guard lock(info_mutex_);
        departures = participants_.clear();
      }
      push_all(departures);
    }
    generation_++;
    // The old transports are closed; on_join's open_transports builds new ones under the new
    // generation.
    release_transports();
    // rejoining_ lets start_publish run while state_ is still reconnecting, which republish_all
    // needs.
    rejoining_ = true;
    join(false, [this](Result<void> r) {
      if (closing_) return;
      if (!r.ok()) {
        signal_->drop();
        // A second bump makes late callbacks from this failed attempt's socket and transports
        // stale before the next attempt.
        generation_++;
        release_transports();
        return attempt_failed();
      }
      rejoining_ = false;
      reconnecting_ = false;
      state_ = ConnectionState::connected;
      // Tracks are republished before the reconnected event, so listeners see it after their
      // publications were restarted.
      republish_all();
      push({.kind = RoomEventKind::reconnected, .full_reconnect = true});
    });
  }

  void give_up() {
    // No further attempt is scheduled; on_signal_lost then ignores losses, since state_ is
    // disconnected.
    reconnecting_ = false;
    state_ = ConnectionState::disconnected;
    push({.kind = RoomEventKind::disconnected, .full_reconnect = true, .reason = "a reconexão falhou"});
  }

  // A timer of its own per call, so that no retry can cancel another.
  template <typename F>
  void later(std::chrono::milliseconds delay, F f) {
    // Each timer keeps itself alive through its own handler's capture until it fires.
    auto timer = std::make_shared<asio::steady_timer>(*io_, delay);
    timer->async_wait([weak = weak_from_this(), timer, f = std::move(f)](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && !self->closing_) f();
    });
  }

  // ---- signalling ----

  void on_signal(const std::string& bytes) {
    // Any message counts as a sign of life for the keepalive, even one that fails to parse.
    signal_->heard();
    wire::SignalResponse res;
    if (!res.ParseFromString(bytes)) return;
    switch (res.message_case()) {
      case wire::SignalResponse::kJoin:
        // A fresh join answer to a resumption fails the attempt and marks it refused, so the
        // policy moves to a full reconnection.
        if (joining_resume_) {
          // A join answer to a resumption: the server started over, so must we.
          resume_refused_ = true;
          return finish_join(Error("o servidor não retomou a sessão"));
        }
        on_join(res.join());
        break;
      case wire::SignalResponse::kReconnect:
        // A reconnect answer outside a resumption is ignored.
        if (joining_resume_) on_resumed();
        break;
      case wire::SignalResponse::kOffer:
        subscriber_->on_offer(res.offer());
        break;
      case wire::SignalResponse::kAnswer:
        publisher_->on_answer(res.answer());
        break;
      case wire::SignalResponse::kTrickle:
        (res.trickle().target() == wire::SUBSCRIBER ? subscriber_ : publisher_)
            ->add_remote_candidate(res.trickle().candidateinit());
        break;
      case wire::SignalResponse::kUpdate: {
        ParticipantRegistry::Events events;
        {
          std::lock_guard lock(info_mutex_);
          // expect_full_list_ applies to the first update after a resumption only.
          events = participants_.update(res.update(), std::exchange(expect_full_list_, false));
        }
        push_all(events);
        break;
      }
      case wire::SignalResponse::kTrackPublished: {
        auto it = pending_publish_.find(res.track_published().cid());
        // A confirmation whose request already timed out or was failed by close finds no entry and
        // is dropped.
        if (it != pending_publish_.end()) {
          auto done = std::move(it->second);
          pending_publish_.erase(it);
          done(res.track_published().track());
        }
        break;
      }
      case wire::SignalResponse::kLeave:
        on_leave(res.leave());
        break;
      case wire::SignalResponse::kRefreshToken:
        // Used by the next join query, so resumptions and reconnections present the refreshed
        // token.
        token_ = res.refresh_token();
        break;
      case wire::SignalResponse::kPongResp:
        signal_->on_pong(res.pong_resp());
        break;
      default:
        break;
    }
  }

  void on_leave(const wire::LeaveRequest& leave) {
    // A leave during a join fails that join, with the server's reason code in the message.
    if (join_done_) return finish_join(Error("o servidor recusou a entrada na sala (leave, motivo " +
                                             std::to_string(leave.reason()) + ")"));
    if (closing_) return;
    // A RESUME request goes through the same path as a lost socket, starting with resumption
    // attempt 1.
    if (leave.action() == wire::LeaveRequest::RESUME) return on_signal_lost(Error("o servidor pediu retomada"));
    signal_->drop();
    // RECONNECT or can_reconnect skips resumption and starts full reconnection 1; otherwise the
    // session ends.
    if (leave.action() == wire::LeaveRequest::RECONNECT || leave.can_reconnect()) {
      reconnecting_ = true;
      state_ = ConnectionState::reconnecting;
      return run(policy_.begin_full_reconnect());
    }
    state_ = ConnectionState::disconnected;
    push({.kind = RoomEventKind::disconnected,
          .reason = "o servidor encerrou a sessão (motivo " + std::to_string(leave.reason()) + ")"});
  }

  void push(RoomEvent e) { events_->push(std::move(e)); }

  void push_all(ParticipantRegistry::Events& events) {
    // Moves the events out, so the caller's list is left with moved-from entries.
    for (auto& e : events) push(std::move(e));
  }

  // Any thread. Returns whether the room was closing already.
  bool mark_closing() {
    // Called from close() on the caller's thread and again in do_close; only the first caller sees
    // false.
    const bool was = closing_.exchange(true);
    std::lock_guard lock(info_mutex_);
    participants_.close();
    return was;
  }

  // ---- publication ----

  using PublishDone = std::function<void(Result<TrackPublication>)>;

  void start_publish(Published pub, PublishDone done) {
    if (closing_) return done(Error("a sala está fechada"));
    // rejoining_ admits publishes during a full reconnection, where republish_all calls this
    // before state_ is connected.
    if (state_ != ConnectionState::connected && !rejoining_) return done(Error("a sala não está conectada"));
    auto& impl = internals(*pub.track);
    // On a republish the WebRTC track made the first time is reused.
    if (!pub.rtc_track) {
      if (impl.kind == TrackKind::video) {
        auto* video = impl.video ? internals_of<VideoSourceInternals>(*impl.video) : nullptr;
        if (!video) return done(Error("trilha de vídeo sem fonte"));
        // A pre-encoded source can only go out as H.264, the codec it was encoded in.
        if (video->encoded && pub.options.video_codec != PublishCodec::h264) {
          return done(Error("a fonte pré-codificada só pode ser publicada com H.264"));
        }
        // Raw screen content only: the pass-through path cannot repeat a picture, since a
        // repeated delta access unit would corrupt it.
        if (!video->encoded && video->track_source->is_screencast()) {
          // Raw screen content is told the stream's top frame rate: the options' cap, else the
          // default.
          video->track_source->report_frame_rates(stream_frame_rate(pub.options));
        }
        pub.rtc_track = engine_->factory().CreateVideoTrack(impl.cid, video->track_source.get());
      } else {
        auto source = impl.audio ? audio_track_source(*impl.audio) : nullptr;
        if (!source) return done(Error("trilha de áudio sem fonte"));
        pub.rtc_track = engine_->factory().CreateAudioTrack(impl.cid, source.get());
      }
      if (!pub.rtc_track) return done(Error("não foi possível criar a trilha WebRTC"));
    }

    const std::string cid = impl.cid;
    // The entry is keyed by cid, the same cid that add_track_request sends and TrackPublished
    // echoes.
    pending_publish_[cid] = [this, pub, done](Result<wire::TrackInfo> info) mutable {
      if (!info.ok()) return done(std::move(info).error());
      attach(std::move(pub), info.value(), std::move(done));
    };
    signal_->send(add_track_request(impl, pub.options));
    // A 10 s bound on the server's confirmation; when the confirmation came first, the entry is
    // gone and the timer does nothing.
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
    auto* pc = publisher_->connection();
    if (!pc) return done(Error("sem conexão de publicação"));
    auto& impl = internals(*pub.track);
    // Adds a send-only transceiver carrying the encoding limits from transceiver_init.
    auto transceiver = pc->AddTransceiver(pub.rtc_track, transceiver_init(impl.kind, pub.options));
    if (!transceiver.ok()) return done(Error("não foi possível adicionar a trilha", {transceiver.error().message()}));
    auto tr = transceiver.MoveValue();
    if (auto r = configure_transceiver(*tr, engine_->factory(), impl.kind, pub.options); !r.ok()) {
      return done(std::move(r).error());
    }
    {
      // These fields are guarded by the track's mutex, as withdraw and other threads read them.
      std::lock_guard lock(impl.mutex);
      impl.sid = info.sid();
      impl.room = weak_from_this();
      impl.sender = tr->sender();
    }
    // Re-publication after a full reconnection replaces the earlier record of the same track.
    published_.erase(std::remove_if(published_.begin(), published_.end(),
                                    [&](const Published& p) { return p.track == pub.track; }),
                     published_.end());
    // Recorded before negotiation, so republish_all and do_close include the track while its offer
    // and answer are still in flight.
    published_.push_back(pub);
    TrackPublication publication{.sid = info.sid(), .name = impl.name, .kind = impl.kind};
    // The published event and the caller's result both wait for the offer/answer round to finish.
    publisher_->negotiate([this, publication, done, info](Result<void> r) {
      if (!r.ok()) return done(std::move(r).error().context("negociação da trilha falhou"));
      push({.kind = RoomEventKind::local_track_published, .track_sid = info.sid(), .track_name = info.name()});
      done(publication);
    });
  }

  void republish_all() {
    // attach refills published_, so the old list is moved out first, and clear() leaves it in a
    // defined empty state.
    auto all = std::move(published_);
    published_.clear();
    for (auto& p : all) {
      // Results are discarded: a track that fails here before attach is no longer listed in
      // published_.
      start_publish(p, [](Result<TrackPublication>) {});
    }
  }

  // Takes the track's sender back from the publisher connection and forgets its publication.
  void withdraw(LocalTrackInternals& impl) {
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    {
      std::lock_guard lock(impl.mutex);
      sender = impl.sender;
    }
    // Needs both the connection and a sender; the removal's own result is not checked.
    if (auto* pc = publisher_->connection(); pc && sender) pc->RemoveTrackOrError(sender);
    impl.clear_publication();
  }

  Result<void> do_unpublish(const std::string& sid) {
    for (auto it = published_.begin(); it != published_.end(); ++it) {
      auto& impl = internals(*it->track);
      if (impl.published_sid() != sid) continue;
      // Erasing and returning at once keeps the loop from using the invalidated iterator.
      withdraw(impl);
      published_.erase(it);
      push({.kind = RoomEventKind::local_track_unpublished, .track_sid = sid});
      // Renegotiation is started without waiting for it, so unpublish returns before the answer.
      publisher_->negotiate(nullptr);
      return {};
    }
    return Error("trilha não publicada: " + sid);
  }

  void do_close() {
    // Repeats mark_closing for the shutdown path, which reaches do_close without calling close().
    mark_closing();
    signal_->stop_keepalive();
    join_timer_->cancel();
    // Pending publishes are failed first, so their callers do not wait out the confirmation
    // timeout.
    for (auto& [cid, done] : pending_publish_) done(Error("a sala foi fechada"));
    pending_publish_.clear();
    for (auto& p : published_) withdraw(internals(*p.track));
    published_.clear();
    signal_->leave();
    // Bumped before the transports close, so callbacks caused by closing them are dropped.
    generation_++;
    release_transports();
    state_ = ConnectionState::disconnected;
    // Fails a join still in progress, such as the one start() is waiting on.
    finish_join(Error("a sala foi fechada"));
  }

  // Not under io_mutex_ while joining: libwebrtc threads may be posting meanwhile.
  void stop_thread() {
    asio::io_context* io = nullptr;
    {
      std::lock_guard lock(io_mutex_);
      if (!io_) return;
      // Without the work guard, run() can return once stopped.
      work_.reset();
      io = io_.get();
    }
    io->stop();
    // Never joins from the room thread itself, which would deadlock.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // Handlers still queued hold references to this room; destroying them unrun breaks the cycle.
  void release_io() {
    std::unique_ptr<asio::io_context> io;
    {
      std::lock_guard lock(io_mutex_);
      join_timer_.reset();
      signal_.reset();
      // With io_ moved out under the lock, post() now sees null, and the context and its queued
      // handlers are destroyed outside the lock.
      io = std::move(io_);
    }
    io.reset();
  }

  // Ends the room thread, then the media engine (every proxy released first), then the stream.
  void shutdown() {
    if (thread_.joinable()) {
      auto done = std::make_shared<std::promise<void>>();
      auto f = done->get_future();
      // Closes on the room thread while it still runs, waiting at most 5 s.
      post([self = shared_from_this(), done] {
        self->do_close();
        done->set_value();
      });
      f.wait_for(5s);
    }
    stop_thread();
    // The engine goes only after the thread has stopped, so no room task can still use it.
    engine_.reset();
    release_io();
    // Ends the stream, so readers waiting for events are released.
    events_->end();
  }

  // Immutable after construction, or touched on the room thread only (unless marked).
  ServerUrl url_;
  std::string token_;
  RoomOptions options_;
  std::mutex io_mutex_;  // guards io_ being released while another thread posts
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<asio::steady_timer> join_timer_;
  std::unique_ptr<SignalConnection> signal_;
  std::thread thread_;
  std::unique_ptr<MediaEngine> engine_;
  std::shared_ptr<EventQueue> events_;  // thread-safe

  // Bumped by try_resume, full reconnections and do_close; socket, timer and transport callbacks
  // carrying an older value do nothing.
  int generation_ = 0;
  // Non-null while a join attempt is pending.
  Done join_done_;
  // The pending join is a resumption, which only a reconnect answer can finish.
  bool joining_resume_ = false;
  // Set for the whole full reconnection, from the first join attempt until one succeeds.
  bool rejoining_ = false;
  bool reconnecting_ = false;
  // Set when the server answered a resumption with a fresh join; consumed by attempt_failed.
  bool resume_refused_ = false;
  bool expect_full_list_ = false;
  ReconnectionPolicy policy_;
  std::atomic<bool> closing_{false};
  // Starts as connected because start() only hands out the room after a successful join.
  std::atomic<ConnectionState> state_{ConnectionState::connected};

  std::vector<wire::ICEServer> ice_servers_;
  // The first join answer replaces this default.
  bool subscriber_primary_ = true;
  std::unique_ptr<PeerTransport> publisher_, subscriber_;  // made by start()
  rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel_;
  // Keyed by client track id, each waiting for the server's TrackPublished answer.
  std::map<std::string, std::function<void(Result<wire::TrackInfo>)>> pending_publish_;
  std::vector<Published> published_;

  mutable std::mutex info_mutex_;  // guards the two below for readers on other threads
  std::string room_name_;
  ParticipantRegistry participants_;

  friend Result<std::vector<StatsEntry>> room_sender_stats(RoomCore&, rtc::scoped_refptr<webrtc::RtpSenderInterface>,
                                                           std::chrono::milliseconds);
};

// Runs GetStats on the room thread and blocks the caller for at most timeout.
Result<std::vector<StatsEntry>> room_sender_stats(RoomCore& room, rtc::scoped_refptr<webrtc::RtpSenderInterface> sender,
                                                  std::chrono::milliseconds timeout) {
  if (room.closing_) return Error("a sala foi fechada");
  auto done = std::make_shared<std::promise<Result<std::vector<StatsEntry>>>>();
  auto future = done->get_future();
  room.post([self = room.shared_from_this(), sender, done] {
    auto* pc = self->publisher_->connection();
    // A publisher transport that was released or never opened has no connection, and the future
    // then holds an error.
    if (self->closing_ || !pc) return done->set_value(Error("a sala não tem conexão de publicação"));
    pc->GetStats(sender, stats_collector(done));
  });
  return wait_for(future, timeout, "estatísticas do RTP sender");
}

// ---- public objects ----

namespace {

// Holds the core weakly, so it never keeps the room alive; once the core is gone, getters return
// empty strings and calls fail.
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
  // Closing from the destructor makes dropping the last handle leave the room; the result is
  // ignored.
  ~RoomHandle() override { (void)close(); }

  std::shared_ptr<EventStream> events() override { return events_; }
  std::shared_ptr<LocalParticipant> local_participant() override { return participant_; }
  // core_ is null after close(), and these getters then return empty values.
  std::vector<ParticipantInfo> remote_participants() const override {
    std::lock_guard lock(mutex_);
    return core_ ? core_->remotes() : std::vector<ParticipantInfo>{};
  }
  std::vector<ParticipantInfo> participants_at_join() const override {
    std::lock_guard lock(mutex_);
    return core_ ? core_->at_first_join() : std::vector<ParticipantInfo>{};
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
      // Moving core_ out under the lock means only one close() reaches the core; later calls
      // return success at once.
      core = std::move(core_);
    }
    if (!core) return {};
    return core->close();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RoomCore> core_;
  // A copy of the stream, so events stay readable after close() drops core_.
  std::shared_ptr<EventStream> events_;
  std::shared_ptr<LocalParticipant> participant_;
};

}  // namespace

Result<void> check_server_url(const std::string& url) {
  // Parses only; no connection is made.
  auto parsed = parse_server_url(url);
  if (!parsed.ok()) return std::move(parsed).error();
  return {};
}

Result<std::shared_ptr<Room>> Room::connect(const std::string& url, const std::string& token, RoomOptions options) {
  auto parsed = parse_server_url(url);
  // The caller names the operation; these errors say what went wrong.
  if (!parsed.ok()) return std::move(parsed).error();
  auto core = std::make_shared<RoomCore>(std::move(parsed.value()), token, options);
  // Blocks until the room has joined or the connect timeout has passed.
  if (auto r = core->start(); !r.ok()) return std::move(r).error();
  return std::shared_ptr<Room>(std::make_shared<RoomHandle>(std::move(core)));
}

}  // namespace vorlune::livekit
