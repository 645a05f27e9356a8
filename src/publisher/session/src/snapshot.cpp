/*
 * Builds the publisher status records that the page is shown, and turns them into JSON events.
 * Three helpers make the connecting, ended and error records. build_live_snapshot fills a live
 * record from the shared viewer count and capture size, read at call time. write_snapshot_json
 * writes every field in a fixed order, with null for each absent value, and emit_snapshot sends
 * that text under snapshot_event. SnapshotGate puts emission behind its mutex, so that no live
 * record goes out after emit_final or close, and RttCell keeps the latest round-trip time behind a
 * mutex of its own.
 */
#include "vorlune/session/snapshot.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "vorlune/json_writer.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::session {

PublisherSnapshot connecting_snapshot() {
  PublisherSnapshot s;
  s.state = "connecting";
  return s;
}

PublisherSnapshot ended_snapshot() {
  PublisherSnapshot s;
  s.state = "ended";
  return s;
}

PublisherSnapshot error_snapshot(std::string text) {
  PublisherSnapshot s;
  s.state = "error";
  s.error = std::move(text);
  return s;
}

// Formats a double for JSON with shortest round-trip digits. Exponents from -5 to 15 give a plain
// decimal with at least one fractional digit; any other exponent gives scientific form with a
// signed exponent and no leading zeros. For example, 0.25 comes from to_chars as "2.5e-01", which
// gives digits "25" and exponent -1, so the result is "0.25". Likewise 30 gives "3e+01" and then
// "30.0", and 1e20 gives "1e+20".
std::string format_float(double value) {
  // Zero of either sign returns directly, and negative zero keeps its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in the form d[.ddd]e±XX.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // The view covers only the characters written. The sign moves to the output first, so the digits
  // and the exponent are parsed from the unsigned text.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The mantissa digits are joined with the point dropped, so the value is d.ddd × 10^exponent.
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // A negative exponent e puts -e-1 zeros after "0.". For example, exponent -3 with digits
      // "42" gives "0.0042".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // whole is the number of digits before the point. A shorter mantissa is padded with zeros
      // and gets ".0" (1.2e3 becomes "1200.0"); a longer one is split at the point (1.25e1 becomes
      // "12.5").
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  // Outside the plain range, a point is written only after the first digit and only when more
  // digits follow. For example, 1.5e-7 gives "1.5e-7".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(exponent));
  return out;
}

namespace {

// NaN and infinity have no JSON literal, so they become null. A finite value goes in unquoted,
// exactly as format_float writes it.
void write_optional_float(json::Writer& w, const std::optional<double>& value) {
  if (value && std::isfinite(*value)) {
    w.raw(format_float(*value));
  } else {
    w.null();
  }
}

}  // namespace

// Every key is written, always in this order, and an absent optional value becomes null. Tests
// compare whole records as text, so changing the order or the number format breaks them.
std::string write_snapshot_json(const PublisherSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("state").string(s.state);
  w.key("error");
  s.error ? w.string(*s.error) : w.null();
  w.key("viewers").number(s.viewers);
  w.key("live_since");
  s.live_since ? w.number(*s.live_since) : w.null();
  w.key("audio").string(s.audio);
  w.key("width");
  s.width ? w.number(*s.width) : w.null();
  w.key("height");
  s.height ? w.number(*s.height) : w.null();
  w.key("fps");
  write_optional_float(w, s.fps);
  w.key("bitrate_kbps");
  write_optional_float(w, s.bitrate_kbps);
  w.key("rtt_ms");
  write_optional_float(w, s.rtt_ms);
  w.key("hardware_encoder");
  s.hardware_encoder ? w.boolean(*s.hardware_encoder) : w.null();
  w.end_object();
  return std::move(w).str();
}

void RttCell::store(double ms) {
  std::lock_guard lock(mutex_);
  rtt_ms_ = ms;
}

std::optional<double> RttCell::load() const {
  std::lock_guard lock(mutex_);
  return rtt_ms_;
}

// The lock is held across the emit, so a live record cannot go out after the final one. Once the
// gate has finished, live records are dropped.
void SnapshotGate::emit_live(shell::AppHandle& app, const PublisherSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (!finished_) emit_snapshot(app, snapshot);
}

// Only the first final call emits. Later final calls, and any call after close(), do nothing.
void SnapshotGate::emit_final(shell::AppHandle& app, const PublisherSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  emit_snapshot(app, snapshot);
}

// Finishes the gate without emitting anything, so later live and final records are all dropped.
void SnapshotGate::close() {
  std::lock_guard lock(mutex_);
  finished_ = true;
}

bool SnapshotGate::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// fps and bitrate come from the caller and may be empty, and then they are written as null. rtt_ms
// stays empty when the context has no RttCell.
PublisherSnapshot build_live_snapshot(const SnapshotContext& context, std::optional<double> fps,
                                      std::optional<double> bitrate_kbps) {
  const CaptureSize size = context.capture_size->load();
  PublisherSnapshot s;
  s.state = "live";
  s.viewers = context.viewers->load();
  s.live_since = context.live_since;
  s.audio = "active";
  if (context.rtt) s.rtt_ms = context.rtt->load();
  s.width = size.width;
  s.height = size.height;
  s.fps = fps;
  s.bitrate_kbps = bitrate_kbps;
  // This is always set in a live record, as the negation of software_encoder.
  s.hardware_encoder = !context.software_encoder;
  return s;
}

void emit_snapshot(shell::AppHandle& app, const PublisherSnapshot& snapshot) {
  app.emit(snapshot_event, write_snapshot_json(snapshot));
}

}  // namespace vorlune::session
