/*
 * Checks the JSON text the bridge posts for one call and turns it into a PageCall. Every field
 * must be present with the right type. A "json" payload must itself be valid JSON and is kept as
 * text. A "raw" payload is Base64-decoded into bytes and marked as not JSON.
 */
#include "page_call.hpp"

#include <nlohmann/json.hpp>

namespace vorlune::shell {
namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded, standard-alphabet Base64 is read: the length must be a multiple of four, and "-"
  // or "_" are refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // "=" counts as padding only in the last group and only in its third or fourth slot; "QQ=="
      // yields the single byte 0x41.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;  // data after padding
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, which are cut into three bytes; each pad character drops one
    // byte from the end.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

Result<PageCall> parse_page_call(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Error("malformed call: not a JSON object");
  auto text_field = [&](const char* key) -> const std::string* {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  PageCall call;
  const std::string* token = text_field("token");
  const std::string* origin = text_field("origin");
  const std::string* command = text_field("cmd");
  const std::string* kind = text_field("kind");
  const std::string* payload = text_field("payload");
  auto top = message.find("top");
  // top must be a real JSON boolean; a string such as "true" is refused.
  if (!token || !origin || !command || !kind || !payload || top == message.end() || !top->is_boolean())
    return Error("malformed call: fields missing or of the wrong type");
  if (command->empty()) return Error("malformed call: empty command name");
  call.token = *token;
  call.origin = *origin;
  call.top = top->get<bool>();
  call.command = *command;
  if (*kind == "json") {
    if (!nlohmann::json::accept(*payload)) return Error("malformed call: the arguments are not JSON");
    call.payload = *payload;
  } else if (*kind == "raw") {
    auto bytes = base64_decode(*payload);
    if (!bytes) return Error("malformed call: the raw arguments are not Base64");
    call.payload = std::move(*bytes);
    call.payload_is_json = false;
  } else {
    return Error("malformed call: unknown argument kind");
  }
  return call;
}

}  // namespace vorlune::shell
