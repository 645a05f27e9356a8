/*
 * Carries out the shell's own window and event commands on a BuiltinTarget. run_builtin parses the
 * payload into Args, picks the command by its exact name, then reads and checks its arguments
 * before acting. Every failure becomes a BuiltinReply with ok false whose json is the message as a
 * JSON string. Success gives ok true with JSON text: "null", or the new listener id.
 */
#include "builtin_commands.hpp"

#include <nlohmann/json.hpp>

#include "event_registry.hpp"
#include "vorlune/json_writer.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {
namespace {

using nlohmann::json;

// ok stays false, and the message is appended JSON-escaped, so json holds a valid JSON string
// literal.
BuiltinReply fail(std::string_view message) {
  BuiltinReply reply;
  vorlune::json::append_string(reply.json, message);
  return reply;
}

BuiltinReply succeed(std::string value = "null") { return {true, std::move(value)}; }

// Reads the call's arguments; `error` gets the refusal when they are not a JSON object.
struct Args {
  std::string_view command;
  json value;

  const json* find(const char* key) const {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  // A missing key and a non-string value both give the invalid-args message naming the command and
  // the key; {"label": 3} reports "invalid type: number, expected a string".
  Result<std::string> text(const char* key) const {
    const json* v = find(key);
    if (!v) return Error(invalid_args_message(command, key, missing_key_message(key)));
    if (!v->is_string())
      return Error(invalid_args_message(command, key, std::string("invalid type: ") + v->type_name() + ", expected a string"));
    return v->get<std::string>();
  }
  Result<std::uint64_t> id(const char* key) const {
    const json* v = find(key);
    if (!v) return Error(invalid_args_message(command, key, missing_key_message(key)));
    // Accepts an unsigned number or a non-negative signed integer, so 5 passes while -1 and 5.0
    // are refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
      return Error(invalid_args_message(command, key, std::string("invalid type: ") + v->type_name() + ", expected an unsigned integer"));
    return v->get<std::uint64_t>();
  }
};

Result<std::string> window_label(const Args& args, const BuiltinTarget& target) {
  auto label = args.text("label");
  if (!label) return label;
  // A label naming no window of the target is refused here, before any of the four window commands
  // runs.
  if (!target.has_window(*label)) return Error("window not found: " + *label);
  return label;
}

}  // namespace

BuiltinReply run_builtin(std::string_view command, std::string_view payload, bool payload_is_json,
                         std::string_view caller, bool caller_is_top, BuiltinTarget& target) {
  // Invalid JSON and raw payloads both end up as null, so every Args lookup finds nothing and
  // reports its key as missing.
  Args args{command, payload_is_json ? json::parse(payload, nullptr, false) : json()};
  if (args.value.is_discarded()) args.value = json();

  if (command == "plugin:window|minimize" || command == "plugin:window|close" ||
      command == "plugin:window|start_dragging" || command == "plugin:window|internal_toggle_maximize") {
    auto label = window_label(args, target);
    if (!label) return fail(label.error().message());
    if (command == "plugin:window|minimize") {
      target.minimize(*label);
    } else if (command == "plugin:window|close") {
      target.close(*label);
    } else if (command == "plugin:window|start_dragging") {
      // A drag that cannot start, such as when no mouse button is held, is passed back as the
      // reply's error.
      if (auto started = target.start_dragging(*label); !started) return fail(started.error().message());
    } else {
      // The state is read first; a window that cannot be maximised stays as it is.
      bool maximized = target.is_maximized(*label);
      if (target.can_maximize(*label)) target.set_maximized(*label, !maximized);
    }
    return succeed();
  }

  if (command == "plugin:event|listen") {
    auto event = args.text("event");
    if (!event) return fail(event.error().message());
    if (!valid_event_name(*event))
      return fail(invalid_args_message(command, "event", "invalid event name \"" + *event +
                                                             "\": use letters, digits, -, /, : and _"));
    auto handler = args.id("handler");
    if (!handler) return fail(handler.error().message());
    // Events are delivered to the top-level document; a frame's handler ids would collide with it.
    if (!caller_is_top) return fail("plugin:event|listen is only available to the top-level document");
    // The target's listener id goes back as decimal JSON text, and the page later passes it as
    // eventId to unlisten.
    return succeed(std::to_string(target.listen(caller, std::move(*event), *handler)));
  }

  if (command == "plugin:event|unlisten") {
    auto event_id = args.id("eventId");
    if (!event_id) return fail(event_id.error().message());
    // unlisten gives no result, so an id that names no listener still gets a success reply.
    target.unlisten(caller, *event_id);
    return succeed();
  }

  return fail("command " + std::string(command) + " is not supported by this shell");
}

}  // namespace vorlune::shell
