/*
 * Tests the readers for command arguments. read_start_args fills StartStreamArgs from a payload's
 * args member, given either as an object keyed by field name or as an eight-element array in field
 * order. Also covered are read_window_id, parse_payload, match_start_args_field and
 * describe_start_args. Error texts are compared word for word: invalid type, invalid value,
 * missing field and invalid length each have a fixed form naming the value and the expected type.
 */
#include "vorlune/lib/start_args.hpp"

#include <gtest/gtest.h>

namespace vorlune::lib {
namespace {

using json = nlohmann::json;

// The valid args object. Other cases change or remove one key at a time through args_with.
const char* kValidArgs = R"({"slug":"abc","owner_secret":"s3cr3t","app_url":"http://127.0.0.1:8080",
  "livekit_url":"wss://localhost:7443","fps":60,"degradation":"maintain-framerate","window_id":null,
  "max_bitrate_bps":6000000})";

// Wraps args JSON text as the value of "args", the way a payload carries it.
json with_args(const std::string& args_json) { return json::parse(R"({"args":)" + args_json + "}"); }

// Gives "ok" or the error message, so one comparison covers both outcomes.
std::string reason(const Result<StartStreamArgs>& r) { return r.ok() ? "ok" : r.error().message(); }

// The args object of kValidArgs with one key changed (value as JSON text) or removed (nullptr).
std::string args_with(const std::string& key, const char* value) {
  json args = json::parse(kValidArgs);
  if (value) args[key] = json::parse(value);
  else args.erase(key);
  return args.dump();
}

TEST(StartArgsReader, ValidObjectIsReadIntoTheRecord) {
  auto r = read_start_args(with_args(kValidArgs));
  ASSERT_TRUE(r.ok()) << reason(r);
  EXPECT_EQ(*r, (StartStreamArgs{"abc", "s3cr3t", "http://127.0.0.1:8080", "wss://localhost:7443", 60,
                                 "maintain-framerate", std::nullopt, 6000000}));

  // Any text, the empty one included, fps 0, and the extremes of each range are accepted;
  // keys the record does not have are ignored.
  json args = json::parse(kValidArgs);
  args["slug"] = "";
  args["fps"] = 0;
  // The largest u64, accepted for max_bitrate_bps.
  args["max_bitrate_bps"] = 18446744073709551615ull;
  // INT64_MIN is written as minus the maximum minus 1, because 9223372036854775808 does not fit in
  // long long as a literal.
  args["window_id"] = -9223372036854775807ll - 1;
  // Not a field name, so it is ignored even with a wrong type.
  args["ownerSecret"] = 5;
  args["extra"] = json::array({1, 2});
  r = read_start_args(json{{"args", args}, {"unrelated", true}});
  ASSERT_TRUE(r.ok()) << reason(r);
  EXPECT_EQ(r->slug, "");
  EXPECT_EQ(r->fps, 0u);
  EXPECT_EQ(r->max_bitrate_bps, 18446744073709551615ull);
  EXPECT_EQ(r->window_id, std::optional<std::int64_t>(INT64_MIN));
  EXPECT_EQ(read_start_args(with_args(args_with("window_id", nullptr)))->window_id, std::nullopt);
  // 4294967297 is 2^32 + 1. It does not fit in 32 bits, and window_id keeps it whole.
  EXPECT_EQ(read_start_args(with_args(args_with("window_id", "4294967297")))->window_id, 4294967297);
}

TEST(StartArgsReader, ObjectErrorsUseTheReadersWording) {
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {args_with("fps", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {args_with("fps", "-1"), "invalid value: integer `-1`, expected u32"},
      {args_with("fps", "30.0"), "invalid type: floating point `30.0`, expected u32"},
      {args_with("fps", "3e1"), "invalid type: floating point `30.0`, expected u32"},
      {args_with("fps", "\"30\""), "invalid type: string \"30\", expected u32"},
      {args_with("fps", "true"), "invalid type: boolean `true`, expected u32"},
      {args_with("fps", "null"), "invalid type: null, expected u32"},
      {args_with("fps", "18446744073709551616"), "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {args_with("max_bitrate_bps", "-1"), "invalid value: integer `-1`, expected u64"},
      {args_with("max_bitrate_bps", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {args_with("max_bitrate_bps", "-2.5e-5"), "invalid type: floating point `-0.000025`, expected u64"},
      {args_with("max_bitrate_bps", "1e300"), "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u64"},
      {args_with("window_id", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {args_with("window_id", "1.5"), "invalid type: floating point `1.5`, expected i64"},
      {args_with("window_id", "\"5\""), "invalid type: string \"5\", expected i64"},
      {args_with("window_id", "[5]"), "invalid type: sequence, expected i64"},
      {args_with("slug", "5"), "invalid type: integer `5`, expected a string"},
      {args_with("slug", "null"), "invalid type: null, expected a string"},
      {args_with("degradation", "{}"), "invalid type: map, expected a string"},
      {args_with("owner_secret", "\"a\\\"b\\n\""), "ok"},
      {args_with("slug", nullptr), "missing field `slug`"},
      {args_with("max_bitrate_bps", nullptr), "missing field `max_bitrate_bps`"},
      // camelCase keys are ignored, so the field is missing.
      {R"({"slug":"a","ownerSecret":"s","app_url":"u","livekit_url":"l","fps":30,"degradation":"d",
          "max_bitrate_bps":1})", "missing field `owner_secret`"},
      // Without both slug and fps, the first missing in field order is named.
      {R"({"owner_secret":"s","app_url":"u","livekit_url":"l","degradation":"d","max_bitrate_bps":1})",
       "missing field `slug`"},
      // Several bad fields: the first in byte order of the keys ("app_url" < "fps").
      {R"({"slug":"a","owner_secret":"s","app_url":7,"livekit_url":"l","fps":"x","degradation":"d",
          "max_bitrate_bps":1})", "invalid type: integer `7`, expected a string"},
      // A bad value is reported before a missing field.
      {R"({"fps":-3})", "invalid value: integer `-3`, expected u32"},
      {"{}", "missing field `slug`"},
      // Of a key written twice the last value counts.
      {R"({"slug":1,"slug":"b","owner_secret":"s","app_url":"u","livekit_url":"l","fps":30,"degradation":"d",
          "max_bitrate_bps":1})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(read_start_args(with_args(c.args))), c.expected) << c.args;
}

TEST(StartArgsReader, ArrayFormTakesTheFieldsInTableOrder) {
  // Array positions follow the field table: slug, owner_secret, app_url, livekit_url, fps,
  // degradation, window_id, max_bitrate_bps. So -5 at index 6 is the window id.
  const std::string eight = R"(["abc","s","u","l",30,"maintain-resolution",-5,1000])";
  auto r = read_start_args(with_args(eight));
  ASSERT_TRUE(r.ok()) << reason(r);
  EXPECT_EQ(*r, (StartStreamArgs{"abc", "s", "u", "l", 30, "maintain-resolution", -5, 1000}));
  EXPECT_EQ(read_start_args(with_args(R"(["a","s","u","l",30,"d",null,1])"))->window_id, std::nullopt);

  struct Case {
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {R"(["abc","s","u","l",30,"d",null,1000,"x"])", "invalid length 9, expected fewer elements in array"},
      {R"(["abc","s","u","l",30,"d",null])", "invalid length 7, expected struct StartStreamArgs with 8 elements"},
      {R"([])", "invalid length 0, expected struct StartStreamArgs with 8 elements"},
      // An earlier bad element is reported before the missing positions, and before the extra ones.
      {R"(["abc",1])", "invalid type: integer `1`, expected a string"},
      {R"(["abc","s","u","l",30.5,"d",null,1000,"x"])", "invalid type: floating point `30.5`, expected u32"},
      {R"(["abc","s","u","l",30,"d",null,-1,"x"])", "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason(read_start_args(with_args(c.args))), c.expected) << c.args;
}

TEST(StartArgsReader, ArgsOfAnotherTypeOrMissing) {
  // An args value that is neither an object nor an array is refused as a type error, naming the
  // struct.
  EXPECT_EQ(reason(read_start_args(with_args("null"))), "invalid type: null, expected struct StartStreamArgs");
  EXPECT_EQ(reason(read_start_args(with_args("\"x\""))), "invalid type: string \"x\", expected struct StartStreamArgs");
  EXPECT_EQ(reason(read_start_args(with_args("7"))), "invalid type: integer `7`, expected struct StartStreamArgs");
  EXPECT_EQ(reason(read_start_args(with_args("false"))), "invalid type: boolean `false`, expected struct StartStreamArgs");
  // A payload with no args key, and a payload that is not an object, both fail.
  EXPECT_FALSE(read_start_args(json::object()).ok());
  EXPECT_FALSE(read_start_args(json::array({1})).ok());
  EXPECT_EQ(describe_start_args(), "struct StartStreamArgs");
}

TEST(StartArgsReader, FieldNamesMatchExactly) {
  const char* names[] = {"slug", "owner_secret", "app_url", "livekit_url", "fps", "degradation", "window_id",
                         "max_bitrate_bps"};
  // Each name matches its index in the field table. The checks below show that matching is exact
  // and case-sensitive, with no trimming.
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(match_start_args_field(names[i]), i);
  for (const char* other : {"Slug", "SLUG", "ownerSecret", "fps ", " fps", "", "windowId", "args"})
    EXPECT_EQ(match_start_args_field(other), std::nullopt) << other;
}

TEST(WindowIdReader, Cases) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> id;
    const char* error;
  };
  const Case cases[] = {
      {"{}", std::nullopt, nullptr},
      {R"({"window_id":null})", std::nullopt, nullptr},
      {R"({"window_id":-5})", -5, nullptr},
      {R"({"window_id":0})", 0, nullptr},
      {R"({"window_id":9223372036854775807})", INT64_MAX, nullptr},
      {R"({"window_id":-9223372036854775808})", INT64_MIN, nullptr},
      {R"({"other":1})", std::nullopt, nullptr},
      {"[1]", std::nullopt, nullptr},  // a payload that is not an object reads as none
      {"null", std::nullopt, nullptr},
      {R"({"window_id":9223372036854775808})", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"window_id":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i64"},
      {R"({"window_id":5.0})", std::nullopt, "invalid type: floating point `5.0`, expected i64"},
      {R"({"window_id":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected i64"},
      {R"({"window_id":"5"})", std::nullopt, "invalid type: string \"5\", expected i64"},
      {R"({"window_id":true})", std::nullopt, "invalid type: boolean `true`, expected i64"},
      {R"({"window_id":{}})", std::nullopt, "invalid type: map, expected i64"},
  };
  for (const Case& c : cases) {
    auto r = read_window_id(json::parse(c.payload));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), c.error) << c.payload;
    } else {
      ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
      EXPECT_EQ(*r, c.id) << c.payload;
    }
  }
}

TEST(PayloadReader, RawBytesAndBrokenJsonCannotBeRead) {
  // A payload flagged as raw bytes fails whatever it holds.
  EXPECT_FALSE(parse_payload(R"({"window_id":1})", false).ok()) << "raw bytes, whatever they hold";
  // Empty text, an unclosed object, a missing value, a partial literal, trailing text, and a
  // string holding a byte that is not valid UTF-8.
  for (const char* text : {"", "{", "{\"a\":}", "nul", "{\"a\":1}x", "\"\xff\""}) EXPECT_FALSE(parse_payload(text, true).ok()) << text;
  EXPECT_TRUE(parse_payload("{}", true).ok());
  // Deep nesting is read without exhausting the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto nested = parse_payload(deep, true);
  EXPECT_TRUE(nested.ok());
}

}  // namespace
}  // namespace vorlune::lib
