#pragma once
// The room's remote participants as a pure function of the server's join answers and participant
// updates: each call returns the events it implies, in order, and touches nothing else.

#include <map>
#include <string>
#include <vector>

#include "signal.pb.h"
#include "vorlune/livekit/livekit.hpp"

namespace vorlune::livekit {

class ParticipantRegistry {
 public:
  using Events = std::vector<RoomEvent>;

  // A join answer replaces everything. At the first join those already here raise no events;
  // after a full reconnection (`rejoin`) the server's list brings everyone back as arrivals.
  Events join(const wire::JoinResponse& join, bool rejoin);
  // A participant update; `full_list` when it lists everyone the server has (the first update
  // after a resumption): who is missing from it left while we were away.
  Events update(const wire::ParticipantUpdate& update, bool full_list);
  // A full reconnection begins: every remote participant is gone until the server lists it again.
  Events clear();
  // The room is closing: from here on arrivals and departures raise no events.
  void close() { closed_ = true; }

  const wire::ParticipantInfo& local() const { return local_; }
  std::vector<ParticipantInfo> remotes() const;
  // Those the first join answer listed.
  const std::vector<ParticipantInfo>& at_first_join() const { return at_first_join_; }

 private:
  void on_participant(const wire::ParticipantInfo& p, Events& out);
  void connected(const wire::ParticipantInfo& p, Events& out) const;
  void departed(const wire::ParticipantInfo& p, Events& out) const;

  wire::ParticipantInfo local_;
  std::map<std::string, wire::ParticipantInfo> remotes_;
  std::vector<ParticipantInfo> at_first_join_;
  bool closed_ = false;
};

ParticipantInfo to_info(const wire::ParticipantInfo& p);

}  // namespace vorlune::livekit
