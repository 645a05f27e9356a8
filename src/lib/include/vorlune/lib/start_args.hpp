#pragma once
// Reading the page's command arguments out of the call's JSON payload, with the JSON reader's
// usual wording for what does not fit ("invalid type: floating point `30.0`, expected u32").
// The errors here are the reader's reasons; the dispatcher wraps them in the shell's
// invalid-arguments message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlune/error.hpp"
#include "vorlune/session/stream_args.hpp"

namespace vorlune::lib {

using session::kStartArgsFields;
using session::StartStreamArgs;

// The call's payload as a JSON value. Raw bytes, or text that is not JSON, cannot be read.
Result<nlohmann::json> parse_payload(std::string_view payload, bool payload_is_json);

// "window_id" of the payload: absent, null, or a payload that is not an object give none.
Result<std::optional<std::int64_t>> read_window_id(const nlohmann::json& payload);

// "args" of the payload: an object or an 8-element array.
Result<StartStreamArgs> read_start_args(const nlohmann::json& payload);
Result<StartStreamArgs> read_start_args_object(const nlohmann::json& object);
Result<StartStreamArgs> read_start_args_array(const nlohmann::json& array);

// The field number (0 to 7) of an exact field name; any other key is ignored.
std::optional<std::size_t> match_start_args_field(std::string_view key);

// "struct StartStreamArgs"
std::string_view describe_start_args();

}  // namespace vorlune::lib
