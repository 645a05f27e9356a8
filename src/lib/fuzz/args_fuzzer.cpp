// Feeds arbitrary payloads to the argument readers: every input must end in a value or an
// error with a message, never in a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorlune/lib/start_args.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T>
void check(const vorlune::Result<T>& result) {
  if (!result.ok()) require(!result.error().message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the shell hands the payload over: JSON text or raw bytes.
  const bool is_json = data[0] & 1;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = vorlune::lib::parse_payload(payload, is_json);
  check(parsed);
  if (!parsed) return 0;

  const auto window = vorlune::lib::read_window_id(*parsed);
  check(window);
  const auto args = vorlune::lib::read_start_args(*parsed);
  check(args);
  if (args.ok()) {
    // What was accepted must be exactly what the payload holds.
    const auto& value = (*parsed)["args"];
    const auto& fps = value.is_array() ? value[4] : value["fps"];
    require(fps.is_number_integer() && fps.get<std::int64_t>() == static_cast<std::int64_t>(args->fps));
  }
  if (parsed->is_object() && parsed->contains("args")) {
    const auto& value = (*parsed)["args"];
    if (value.is_object()) check(vorlune::lib::read_start_args_object(value));
    if (value.is_array()) check(vorlune::lib::read_start_args_array(value));
  }
  return 0;
}
