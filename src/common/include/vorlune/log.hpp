#pragma once
// Logging facade. No sink is installed by the application, so by default nothing is written.

#include <functional>
#include <string_view>

namespace vorlune::log {

enum class Level { warn, info, debug };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs (or, with an empty sink, removes) the process's log sink. Tests use it to observe warnings.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }

// The publisher's log target.
inline constexpr std::string_view publisher_target = "vorlune::publisher";

}  // namespace vorlune::log
