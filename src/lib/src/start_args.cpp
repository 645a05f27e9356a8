/*
 * Reads the start_stream arguments and window_id out of an nlohmann::json payload and reports
 * mismatches in the reader's wording. The object and array forms both pass each value through
 * read_field, which checks for duplicates, type and range by field number and stores the value in
 * a Fields accumulator. Each caller then checks completeness: missing fields for objects, length
 * for arrays. unexpected, quoted and float_text render the offending value for invalid_type and
 * invalid_value.
 */
#include "vorlune/lib/start_args.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vorlune::lib {
namespace {

using json = nlohmann::json;

// Field numbers are positions here: the array form reads element i as field i, and kFpsField,
// kWindowField and kBitrateField must match these indexes.
constexpr std::array<std::string_view, kStartArgsFields> kFieldNames = {
    "slug", "owner_secret", "app_url", "livekit_url", "fps", "degradation", "window_id", "max_bitrate_bps"};
constexpr std::size_t kFpsField = 4, kWindowField = 6, kBitrateField = 7;

// A string as the reader quotes it: escaped like a debug representation.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The shortest digits that read back as the same double, written out without an exponent and
// with a decimal point: 30.0, 1.5, 0.00015, 18446744073709552000.0.
std::string float_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
  char buffer[64];
  // The scientific form without precision gives the shortest round-trip digits, for example
  // 1.5e-04 for 0.00015, which the code below reshapes.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  // Keeps only the mantissa digits, dropping the sign and the point: 1.5e-04 gives the digits 15.
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  // Steps over an explicit plus sign, which from_chars does not accept for integers; 1.5e-04 gives
  // an exponent of -4.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    // A negative exponent puts -exponent-1 zeros after "0.", so digits 15 with exponent -4 give
    // 0.00015.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (exponent >= count - 1) {
    // All digits lie before the point, so zeros are padded and ".0" is added: 3e+01 gives 30.0,
    // and 1.8446744073709552e+19 (17 digits, exponent 19) gives three zeros and
    // 18446744073709552000.0.
    out += digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0') + ".0";
  } else {
    // Otherwise the point goes after exponent+1 digits: 1.5e+00 gives 1.5.
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." + digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

// What the reader found, in its usual words.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Signed and unsigned numbers are each read in their own type, so a value above INT64_MAX
    // prints exactly.
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

Error invalid_type(const json& value, std::string_view expected) {
  return Error("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}
Error invalid_value(const json& value, std::string_view expected) {
  return Error("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// An unsigned integer no larger than `max`; `name` is the type the reader expected ("u32").
Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view name) {
  // Checked before is_number_integer, which also holds for unsigned values, so a value above
  // INT64_MAX is never read as int64_t. A float or a string gives invalid type, for example
  // "invalid type: floating point `30.0`, expected u32".
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return invalid_value(value, name);
    return v;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // A negative number or one above max gives invalid value: -1 for fps reads "invalid value:
    // integer `-1`, expected u32".
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return invalid_value(value, name);
    return static_cast<std::uint64_t>(v);
  }
  return invalid_type(value, name);
}

Result<std::optional<std::int64_t>> read_optional_i64(const json& value) {
  // null is a valid value that means no window, not an error.
  if (value.is_null()) return std::optional<std::int64_t>();
  // Checked first: the JSON tree counts unsigned numbers as integers too.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Values above INT64_MAX, such as 2^63, are rejected instead of wrapping to a negative id.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(value, "i64");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  if (value.is_number_integer()) return std::optional<std::int64_t>(value.get<std::int64_t>());
  return invalid_type(value, "i64");
}

// The fields read so far; a field is set at most once.
struct Fields {
  // set[i] records that field i has been read; it drives the duplicate check and the missing-field
  // check.
  std::array<bool, kStartArgsFields> set{};
  StartStreamArgs args;
};

Result<void> read_field(Fields& fields, std::size_t field, const json& value) {
  if (fields.set[field]) return Error("duplicate field `" + std::string(kFieldNames[field]) + "`");
  StartStreamArgs& a = fields.args;
  switch (field) {
    case kFpsField: {
      auto v = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!v) return std::move(v).error();
      a.fps = static_cast<std::uint32_t>(*v);
      break;
    }
    case kWindowField: {
      auto v = read_optional_i64(value);
      if (!v) return std::move(v).error();
      a.window_id = *v;
      break;
    }
    case kBitrateField: {
      auto v = read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return std::move(v).error();
      a.max_bitrate_bps = *v;
      break;
    }
    default: {
      auto v = read_text(value);
      if (!v) return std::move(v).error();
      // Indexed by field number: fields 0 to 3 and 5 are texts, and slot 4 is fps, which the case
      // above handles, so that null slot is never reached.
      std::string* texts[] = {&a.slug, &a.owner_secret, &a.app_url, &a.livekit_url, nullptr, &a.degradation};
      *texts[field] = std::move(v).value();
    }
  }
  // Marked only after a successful read, so a field whose value fails stays unset.
  fields.set[field] = true;
  return {};
}

}  // namespace

std::string_view describe_start_args() { return "struct StartStreamArgs"; }

// An exact, case-sensitive match over the eight names; a prefix such as "fp" gives none.
std::optional<std::size_t> match_start_args_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == key) return i;
  return std::nullopt;
}

Result<nlohmann::json> parse_payload(std::string_view payload, bool payload_is_json) {
  // A raw-byte call cannot carry arguments, so every raw payload fails here.
  if (!payload_is_json) return Error("the call carries raw bytes, not JSON arguments");
  // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
  json value = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error("the call's arguments are not valid JSON");
  return value;
}

Result<std::optional<std::int64_t>> read_window_id(const nlohmann::json& payload) {
  // A payload that is not an object, or has no window_id, means no window; only a present value of
  // the wrong type fails.
  if (!payload.is_object()) return std::optional<std::int64_t>();
  const auto it = payload.find("window_id");
  if (it == payload.end()) return std::optional<std::int64_t>();
  return read_optional_i64(*it);
}

Result<StartStreamArgs> read_start_args_object(const nlohmann::json& object) {
  Fields fields;
  // The value tree keeps keys sorted by byte order, one value per key.
  for (const auto& [key, value] : object.items()) {
    const auto field = match_start_args_field(key);
    if (!field) continue;
    if (auto read = read_field(fields, *field, value); !read) return std::move(read).error();
  }
  // window_id may be left out of the object form; any other unset field is reported, lowest field
  // number first.
  for (std::size_t field = 0; field < kStartArgsFields; ++field) {
    if (field == kWindowField || fields.set[field]) continue;
    return Error("missing field `" + std::string(kFieldNames[field]) + "`");
  }
  return std::move(fields.args);
}

Result<StartStreamArgs> read_start_args_array(const nlohmann::json& array) {
  Fields fields;
  const std::size_t length = array.size();
  // Fields are read in order, so a short array first has its present elements checked. A 3-element
  // array of valid values then gives "invalid length 3, expected struct StartStreamArgs with 8
  // elements". Unlike the object form, this form needs window_id present, though it may be null.
  for (std::size_t field = 0; field < kStartArgsFields; ++field) {
    if (field >= length)
      return Error("invalid length " + std::to_string(length) + ", expected " + std::string(describe_start_args()) +
                   " with 8 elements");
    if (auto read = read_field(fields, field, array[field]); !read) return std::move(read).error();
  }
  // Extra elements are reported only after all eight have been read cleanly.
  if (length > kStartArgsFields)
    return Error("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  return std::move(fields.args);
}

Result<StartStreamArgs> read_start_args(const nlohmann::json& payload) {
  // find is called only on an object; any other payload, or one without args, is a missing field.
  const auto it = payload.is_object() ? payload.find("args") : payload.end();
  if (!payload.is_object() || it == payload.end()) return Error("missing field `args`");
  if (it->is_object()) return read_start_args_object(*it);
  if (it->is_array()) return read_start_args_array(*it);
  // A string, number, boolean or null for args ends here: args 5 gives "invalid type: integer `5`,
  // expected struct StartStreamArgs".
  return invalid_type(*it, describe_start_args());
}

}  // namespace vorlune::lib
