/*
 * Unit tests for the shell's helpers that need no window. They cover the texts of its error
 * messages, parse_semver, and parse_page_call, which turns a page's JSON call envelope into a
 * command, a payload and flags. They also cover EventRegistry and valid_event_name. Each test
 * asserts on return values and, for refusals, on the error message.
 */
#include <gtest/gtest.h>

#include "event_registry.hpp"
#include "page_call.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {
namespace {

TEST(ShellMessages, NameCommandAndKey) {
  // Only checks that the command name appears with its case kept; the wording around it is free.
  EXPECT_NE(not_found_message("Start_Stream").find("Start_Stream"), std::string::npos);
  std::string invalid = invalid_args_message("switch_source", "window_id", "invalid type: string \"5\", expected i64");
  EXPECT_NE(invalid.find("switch_source"), std::string::npos);
  EXPECT_NE(invalid.find("window_id"), std::string::npos);
  // The argument parser's cause is kept verbatim as the message's tail.
  EXPECT_TRUE(invalid.ends_with("invalid type: string \"5\", expected i64"));
  EXPECT_NE(missing_key_message("args").find("args"), std::string::npos);
}

TEST(ParseSemver, AcceptsCoreAndSuffixes) {
  auto plain = parse_semver("0.1.0");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->major, 0u);
  EXPECT_EQ(plain->minor, 1u);
  EXPECT_EQ(plain->patch, 0u);
  EXPECT_TRUE(plain->pre_release.empty());
  EXPECT_TRUE(plain->build.empty());

  auto full = parse_semver("12.34.56-rc.1+build.7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->major, 12u);
  EXPECT_EQ(full->patch, 56u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.7");
}

TEST(ParseSemver, RefusesMalformedVersions) {
  // Refused: too few or too many parts, a leading zero, non-digits, an empty part or identifier, a
  // trailing - or +, a leading sign, a trailing space, and a major of 2^64, one past the largest
  // 64-bit unsigned value.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "1.2.3-", "1.2.3+", "1.2.3-a..b",
                           "-1.2.3", "1.2.3 ", "18446744073709551616.0.0"}) {
    auto parsed = parse_semver(text);
    EXPECT_FALSE(parsed.ok()) << '"' << text << '"';
    // The message quotes the refused text whole, so that an empty version shows as "".
    const std::string quoted = '"' + std::string(text) + '"';
    if (!parsed.ok()) EXPECT_NE(parsed.error().message().find(quoted), std::string::npos) << parsed.error().message();
  }
}

TEST(ParsePageCall, ReadsWellFormedCalls) {
  // The payload field is itself a JSON string. For kind json it must parse, and it is kept as the
  // same text.
  auto json_call = parse_page_call(
      R"({"token":"t","origin":"vorlune://localhost","top":true,"cmd":"echo","kind":"json","payload":"{\"a\":[1,2.5]}"})");
  ASSERT_TRUE(json_call.ok()) << json_call.error().message();
  EXPECT_EQ(json_call->command, "echo");
  EXPECT_EQ(json_call->payload, R"({"a":[1,2.5]})");
  EXPECT_TRUE(json_call->payload_is_json);
  EXPECT_TRUE(json_call->top);

  // For kind raw the payload is base64 and is decoded to bytes. The expected value is built with
  // an explicit length of 4 because it starts with a NUL byte, which would otherwise end it.
  auto raw_call = parse_page_call(
      R"({"token":"t","origin":"http://x","top":false,"cmd":"upload","kind":"raw","payload":"AP9hYg=="})");
  ASSERT_TRUE(raw_call.ok()) << raw_call.error().message();
  EXPECT_FALSE(raw_call->payload_is_json);
  EXPECT_EQ(raw_call->payload, std::string("\x00\xff" "ab", 4));
}

TEST(ParsePageCall, RefusesGarbage) {
  // Each entry breaks one rule: it is not a JSON object, lacks the payload, has a field of the
  // wrong type, has an empty cmd, has a json payload that does not parse, names an unknown kind,
  // or has a raw payload that base64 decoding refuses.
  const char* garbage[] = {
      "",
      "not json",
      "[1,2,3]",
      "\"a string\"",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"json"})",
      R"({"token":1,"origin":"o","top":true,"cmd":"x","kind":"json","payload":"{}"})",
      R"({"token":"t","origin":"o","top":"yes","cmd":"x","kind":"json","payload":"{}"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"","kind":"json","payload":"{}"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"json","payload":"{bad"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"xml","payload":"{}"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"raw","payload":"abc"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"raw","payload":"a=bc"})",
      R"({"token":"t","origin":"o","top":true,"cmd":"x","kind":"raw","payload":"ab!c"})",
  };
  for (const char* text : garbage) {
    auto call = parse_page_call(text);
    EXPECT_FALSE(call.ok()) << text;
    // Every refusal shares the "malformed call" prefix, whatever its cause.
    if (!call.ok()) EXPECT_TRUE(call.error().message().starts_with("malformed call")) << text;
  }
}

TEST(EventRegistry, TracksListenersByEvent) {
  EventRegistry registry;
  // Each add returns a distinct id, and handlers_for lists handler values in the order they were
  // added.
  auto a = registry.add("publisher://snapshot", 7);
  auto b = registry.add("other", 8);
  auto c = registry.add("publisher://snapshot", 9);
  EXPECT_NE(a, c);
  EXPECT_EQ(registry.handlers_for("publisher://snapshot"), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_TRUE(registry.remove(a));
  // remove reports whether the id was present, so a second removal returns false.
  EXPECT_FALSE(registry.remove(a));
  EXPECT_EQ(registry.handlers_for("publisher://snapshot"), (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(registry.handlers_for("other"), (std::vector<std::uint64_t>{8}));
  registry.clear();
  EXPECT_TRUE(registry.empty());
  // clear empties the registry but keeps counting ids, so the same event and handler get an id
  // different from b.
  EXPECT_NE(registry.add("other", 8), b) << "ids are not reused after a new document";
}

TEST(EventRegistry, ValidatesEventNames) {
  // Letters, digits, '-', '_', ':' and '/' pass. Empty names, whitespace, quotes, semicolons,
  // non-ASCII letters and '.' are refused.
  for (const char* good : {"publisher://snapshot", "a", "A-b_c:d/e", "tick2"}) EXPECT_TRUE(valid_event_name(good)) << good;
  for (const char* bad : {"", "has space", "quote\"", "semi;colon", "émile", "a.b"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace vorlune::shell
