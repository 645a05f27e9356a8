// The participant registry as the server's updates drive it: joins, updates, rejoins under the
// same identity, full reconnections, resumptions and closing.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "participant_registry.hpp"

namespace lk = vorlune::livekit;
namespace wire = vorlune::livekit::wire;

namespace {

using State = wire::ParticipantInfo::State;

// The name is set to the identity, and each track t gets sid t and name "name-" + t. The state
// defaults to JOINED.
wire::ParticipantInfo participant(const std::string& sid, const std::string& identity, State state = wire::ParticipantInfo::JOINED,
                                  std::initializer_list<std::string> tracks = {}) {
  wire::ParticipantInfo p;
  p.set_sid(sid);
  p.set_identity(identity);
  p.set_name(identity);
  p.set_state(state);
  for (const auto& t : tracks) {
    auto* track = p.add_tracks();
    track->set_sid(t);
    track->set_name("name-" + t);
  }
  return p;
}

// The local participant is always PA_self with identity "self", so registry.local() can be checked
// and an update naming PA_self is recognised as ourselves.
wire::JoinResponse join_answer(std::initializer_list<wire::ParticipantInfo> others) {
  wire::JoinResponse join;
  *join.mutable_participant() = participant("PA_self", "self");
  for (const auto& p : others) *join.add_other_participants() = p;
  return join;
}

wire::ParticipantUpdate update_of(std::initializer_list<wire::ParticipantInfo> participants) {
  wire::ParticipantUpdate update;
  for (const auto& p : participants) *update.add_participants() = p;
  return update;
}

// One line per event: "<kind> <participant sid>[ <track sid>]".
std::vector<std::string> lines(const lk::ParticipantRegistry::Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string kind;
    switch (e.kind) {
      case lk::RoomEventKind::participant_connected: kind = "connected"; break;
      case lk::RoomEventKind::participant_disconnected: kind = "disconnected"; break;
      case lk::RoomEventKind::participant_active: kind = "active"; break;
      case lk::RoomEventKind::track_published: kind = "published"; break;
      case lk::RoomEventKind::track_unpublished: kind = "unpublished"; break;
      // Kinds outside these five become "other", so an unexpected event still shows up as a
      // mismatch instead of being dropped.
      default: kind = "other"; break;
    }
    // The track sid is appended only when present. For example, a track_published event for PA_a
    // with TR_1 gives "published PA_a TR_1", while a connection gives just "connected PA_a".
    out.push_back(kind + " " + e.participant.sid + (e.track_sid.empty() ? "" : " " + e.track_sid));
  }
  return out;
}

// Sids in the order remotes() yields them; the tests compare against ordered lists, so that order
// matters.
std::vector<std::string> sids(const lk::ParticipantRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& p : registry.remotes()) out.push_back(p.sid);
  return out;
}

using Lines = std::vector<std::string>;

TEST(LiveKitParticipantRegistry, TheFirstJoinRaisesNoEventsForThoseAlreadyThere) {
  lk::ParticipantRegistry registry;
  // With false as the second argument, this is the first join: those already present raise no
  // events, and the DISCONNECTED participant is not kept as a remote.
  auto events = registry.join(join_answer({participant("PA_a", "a", wire::ParticipantInfo::ACTIVE, {"TR_1"}),
                                           participant("PA_gone", "gone", wire::ParticipantInfo::DISCONNECTED)}),
                              false);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(sids(registry), Lines{"PA_a"});
  EXPECT_EQ(registry.local().sid(), "PA_self");
}

TEST(LiveKitParticipantRegistry, UpdatesBecomeArrivalsTrackChangesAndDepartures) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({}), false);
  struct Step {
    wire::ParticipantUpdate update;
    Lines events;
  };
  // Each step expects an exact event sequence, applied in order to one registry. A JOINED arrival
  // with a track gives connected then published; a move to ACTIVE gives only active. Swapping TR_1
  // for TR_2 publishes the new track before unpublishing the old. An ACTIVE arrival gives
  // connected then active, and a second DISCONNECTED for PA_a gives nothing.
  const Step steps[] = {
      {update_of({participant("PA_self", "self", wire::ParticipantInfo::ACTIVE)}), {}},  // ourselves
      {update_of({participant("PA_a", "a", wire::ParticipantInfo::JOINED, {"TR_1"})}),
       {"connected PA_a", "published PA_a TR_1"}},
      {update_of({participant("PA_a", "a", wire::ParticipantInfo::ACTIVE, {"TR_1"})}), {"active PA_a"}},
      {update_of({participant("PA_a", "a", wire::ParticipantInfo::ACTIVE, {"TR_2"})}),
       {"published PA_a TR_2", "unpublished PA_a TR_1"}},
      {update_of({participant("PA_b", "b", wire::ParticipantInfo::ACTIVE)}), {"connected PA_b", "active PA_b"}},
      {update_of({participant("PA_a", "a", wire::ParticipantInfo::DISCONNECTED)}), {"disconnected PA_a"}},
      {update_of({participant("PA_a", "a", wire::ParticipantInfo::DISCONNECTED)}), {}},  // already gone
  };
  for (const auto& step : steps) {
    EXPECT_EQ(lines(registry.update(step.update, false)), step.events) << step.update.DebugString();
  }
  EXPECT_EQ(sids(registry), Lines{"PA_b"});
}

TEST(LiveKitParticipantRegistry, ARejoinUnderTheSameIdentityIsADepartureThenAnArrival) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({participant("PA_old", "viewer")}), false);
  // Same identity "viewer" under a new sid: the old sid departs before the new one arrives, and
  // only PA_new is left.
  EXPECT_EQ(lines(registry.update(update_of({participant("PA_new", "viewer")}), false)),
            (Lines{"disconnected PA_old", "connected PA_new"}));
  EXPECT_EQ(sids(registry), Lines{"PA_new"});
}

TEST(LiveKitParticipantRegistry, AFullReconnectionDepartsEveryoneAndTheNewJoinBringsThemBack) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({participant("PA_a", "a"), participant("PA_b", "b")}), false);
  // clear() raises one departure per remote, in the order the remotes were listed, and leaves none
  // behind.
  EXPECT_EQ(lines(registry.clear()), (Lines{"disconnected PA_a", "disconnected PA_b"}));
  EXPECT_TRUE(registry.remotes().empty());
  // With true, this is a join after a full reconnection. Unlike the first join, the participants
  // present raise connected and published events, while DISCONNECTED PA_c raises none and is not
  // kept.
  auto back = registry.join(join_answer({participant("PA_b", "b", wire::ParticipantInfo::ACTIVE, {"TR_9"}),
                                         participant("PA_c", "c", wire::ParticipantInfo::DISCONNECTED)}),
                            true);
  EXPECT_EQ(lines(back), (Lines{"connected PA_b", "published PA_b TR_9"}));
  EXPECT_EQ(sids(registry), Lines{"PA_b"});
}

// Those listed by the first join answer, the disconnected left out, and neither later arrivals nor a
// full reconnection's new list change them.
TEST(LiveKitParticipantRegistry, ThoseAtTheFirstJoinAreKeptThroughArrivalsAndReconnections) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({participant("PA_a", "a"), participant("PA_gone", "gone", wire::ParticipantInfo::DISCONNECTED),
                                   participant("PA_b", "b")}),
                      false);
  // Reads at_first_join() afresh on each call, so the second check sees the registry after the
  // update, the clear and the rejoin.
  auto at_join = [&] {
    Lines out;
    for (const auto& p : registry.at_first_join()) out.push_back(p.sid);
    return out;
  };
  EXPECT_EQ(at_join(), (Lines{"PA_a", "PA_b"}));
  (void)registry.update(update_of({participant("PA_c", "c"), participant("PA_a", "a", wire::ParticipantInfo::DISCONNECTED)}), false);
  (void)registry.clear();
  (void)registry.join(join_answer({participant("PA_d", "d")}), true);
  // Still PA_a and PA_b, although PA_a has departed and PA_d has since arrived.
  EXPECT_EQ(at_join(), (Lines{"PA_a", "PA_b"}));
}

TEST(LiveKitParticipantRegistry, TheFullListAfterAResumptionDropsThoseWhoLeftMeanwhile) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({participant("PA_a", "a"), participant("PA_b", "b")}), false);
  // With true, the update is taken as the full list after a resumption. PA_a, absent from it,
  // departs, and PA_c arrives, while PA_b, present on both sides, raises nothing. The departure
  // comes before the arrival.
  auto events = registry.update(update_of({participant("PA_b", "b"), participant("PA_c", "c")}), true);
  EXPECT_EQ(lines(events), (Lines{"disconnected PA_a", "connected PA_c"}));
  EXPECT_EQ(sids(registry), (Lines{"PA_b", "PA_c"}));
}

TEST(LiveKitParticipantRegistry, AfterClosingArrivalsAndDeparturesRaiseNoEvents) {
  lk::ParticipantRegistry registry;
  (void)registry.join(join_answer({participant("PA_a", "a")}), false);
  // From here on, neither update nor clear reports anything.
  registry.close();
  EXPECT_EQ(lines(registry.update(update_of({participant("PA_a", "a", wire::ParticipantInfo::DISCONNECTED),
                                              participant("PA_b", "b")}),
                                   false)),
            Lines{});
  EXPECT_TRUE(registry.clear().empty());
  // No remotes are left after the clear, even though it raised no events.
  EXPECT_EQ(sids(registry), Lines{});
}

}  // namespace
