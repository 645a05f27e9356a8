// Statistics entries: reading their members, and building them from libwebrtc's reports.

#include "api/stats/rtc_stats_report.h"
#include "internal.hpp"

namespace vorlune::livekit {

bool StatsEntry::get_bool(const std::string& name) const {
  auto it = members.find(name);
  // A missing member, or one of another type, reads as false; get_number and get_string fall back
  // to 0 and empty text the same way.
  if (it == members.end()) return false;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return false;
}

double StatsEntry::get_number(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return 0;
  if (const double* d = std::get_if<double>(&it->second)) return *d;
  // Integers are widened to double, so an int64 or uint64 above 2^53 loses its low bits.
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<double>(*u);
  return 0;
}

std::string StatsEntry::get_string(const std::string& name) const {
  auto it = members.find(name);
  if (it == members.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

namespace {

// Maps each libwebrtc member type onto the StatsValue variant: every signed integer becomes int64
// and every unsigned one uint64.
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
    // Any other member type is stored as its JSON text, so get_string returns that text for it.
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
        // Undefined members are left out, so they read as absent and the getters return their
        // defaults.
        if (m->is_defined()) e.members.emplace(m->name(), member_value(*m));
      }
      entries.push_back(std::move(e));
    }
    // Fulfils the shared promise with every entry of the report, in the report's order, for
    // whoever waits on its future.
    done_->set_value(std::move(entries));
  }

 private:
  std::shared_ptr<std::promise<Result<std::vector<StatsEntry>>>> done_;
};

}  // namespace

// Wraps the promise in a ref-counted callback for libwebrtc's stats collection; the promise is
// shared, so the caller keeps access to its future.
rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> stats_collector(
    std::shared_ptr<std::promise<Result<std::vector<StatsEntry>>>> done) {
  return rtc::make_ref_counted<StatsCallback>(std::move(done));
}

}  // namespace vorlune::livekit
