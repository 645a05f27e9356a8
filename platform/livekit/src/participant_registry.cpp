/*
 * Keeps the room's remote participants in a map keyed by session id and turns each join answer or
 * participant update into the events it implies, in order. update passes every listed participant
 * to on_participant, which compares it with the stored record to raise arrival, activation, track
 * and departure events. connected and departed check closed_, so after close arrivals and
 * departures are silent while activation and track events still go out. The local participant,
 * taken from the join answer, is skipped in updates.
 */
#include "participant_registry.hpp"

#include <optional>
#include <set>

namespace vorlune::livekit {

namespace {

bool disconnected(const wire::ParticipantInfo& p) { return p.state() == wire::ParticipantInfo::DISCONNECTED; }
bool active(const wire::ParticipantInfo& p) { return p.state() == wire::ParticipantInfo::ACTIVE; }

RoomEvent track_event(RoomEventKind kind, const wire::ParticipantInfo& p, const wire::TrackInfo& t) {
  return {.kind = kind, .participant = to_info(p), .track_sid = t.sid(), .track_name = t.name()};
}

}  // namespace

void ParticipantRegistry::connected(const wire::ParticipantInfo& p, Events& out) const {
  if (!closed_) out.push_back({.kind = RoomEventKind::participant_connected, .participant = to_info(p)});
  // Tracks already published are raised right after the arrival, and are raised even once the
  // registry is closed.
  for (const auto& t : p.tracks()) out.push_back(track_event(RoomEventKind::track_published, p, t));
}

void ParticipantRegistry::departed(const wire::ParticipantInfo& p, Events& out) const {
  if (!closed_) out.push_back({.kind = RoomEventKind::participant_disconnected, .participant = to_info(p)});
}

ParticipantInfo to_info(const wire::ParticipantInfo& p) {
  return {.sid = p.sid(), .identity = p.identity(), .name = p.name()};
}

// The map is emptied without events of its own; only a rejoin raises arrivals for those listed,
// and disconnected entries are never stored.
ParticipantRegistry::Events ParticipantRegistry::join(const wire::JoinResponse& join, bool rejoin) {
  Events out;
  local_ = join.participant();
  remotes_.clear();
  for (const auto& p : join.other_participants()) {
    if (disconnected(p)) continue;
    remotes_[p.sid()] = p;
    if (rejoin) connected(p, out);
  }
  // The snapshot is ordered by session id, as remotes() walks the map.
  if (!rejoin) at_first_join_ = remotes();
  return out;
}

ParticipantRegistry::Events ParticipantRegistry::update(const wire::ParticipantUpdate& update, bool full_list) {
  Events out;
  if (full_list) {
    std::set<std::string> listed;
    for (const auto& p : update.participants()) {
      if (!disconnected(p)) listed.insert(p.sid());
    }
    // Example: with A and B stored and a full list of A and C, B departs here, then on_participant
    // finds A unchanged and C new. A disconnected entry in the list departs here, and
    // on_participant then has nothing left to remove.
    for (auto it = remotes_.begin(); it != remotes_.end();) {
      if (listed.count(it->first)) {
        ++it;
      } else {
        departed(it->second, out);
        it = remotes_.erase(it);
      }
    }
  }
  for (const auto& p : update.participants()) on_participant(p, out);
  return out;
}

ParticipantRegistry::Events ParticipantRegistry::clear() {
  Events out;
  for (const auto& [sid, p] : remotes_) departed(p, out);
  remotes_.clear();
  return out;
}

std::vector<ParticipantInfo> ParticipantRegistry::remotes() const {
  std::vector<ParticipantInfo> out;
  for (const auto& [sid, p] : remotes_) out.push_back(to_info(p));
  return out;
}

void ParticipantRegistry::on_participant(const wire::ParticipantInfo& p, Events& out) {
  if (p.sid() == local_.sid()) return;
  std::optional<wire::ParticipantInfo> old;
  // A copy, since the assignment below overwrites the stored record that the track comparison
  // needs.
  if (auto it = remotes_.find(p.sid()); it != remotes_.end()) old = it->second;
  if (disconnected(p)) {
    remotes_.erase(p.sid());
    if (old) departed(*old, out);
    return;
  }
  if (!old) {
    // A new session of an identity we know replaces the old one.
    for (auto it = remotes_.begin(); it != remotes_.end(); ++it) {
      if (it->second.identity() == p.identity()) {
        departed(it->second, out);
        // Only the first match goes; the break also keeps the erased iterator from being advanced.
        remotes_.erase(it);
        break;
      }
    }
  }
  remotes_[p.sid()] = p;
  if (!old) {
    connected(p, out);
    if (active(p)) out.push_back({.kind = RoomEventKind::participant_active, .participant = to_info(p)});
    return;
  }
  // Activation is raised only on the change into ACTIVE, not on every update of an active
  // participant.
  if (!active(*old) && active(p)) {
    out.push_back({.kind = RoomEventKind::participant_active, .participant = to_info(p)});
  }
  // Tracks are compared by sid: old T1, T2 and new T2, T3 raise T3 published, then T1 unpublished.
  std::set<std::string> before, after;
  for (const auto& t : old->tracks()) before.insert(t.sid());
  for (const auto& t : p.tracks()) {
    after.insert(t.sid());
    if (!before.count(t.sid())) out.push_back(track_event(RoomEventKind::track_published, p, t));
  }
  for (const auto& t : old->tracks()) {
    if (!after.count(t.sid())) out.push_back(track_event(RoomEventKind::track_unpublished, p, t));
  }
}

}  // namespace vorlune::livekit
