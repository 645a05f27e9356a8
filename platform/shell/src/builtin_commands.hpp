#pragma once
// The shell's own "plugin:…" commands. They act through BuiltinTarget, which the GTK application
// implements and tests fake. The authority check happens before; this only carries them out.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlune/error.hpp"

namespace vorlune::shell {

class BuiltinTarget {
 public:
  virtual ~BuiltinTarget() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
  // Fails when no mouse button is held on the window.
  virtual Result<void> start_dragging(std::string_view label) = 0;
  virtual bool is_maximized(std::string_view label) const = 0;
  // Resizable and maximizable.
  virtual bool can_maximize(std::string_view label) const = 0;
  virtual void set_maximized(std::string_view label, bool maximized) = 0;
  // Listeners belong to the calling window's page.
  virtual std::uint64_t listen(std::string_view caller, std::string event, std::uint64_t handler) = 0;
  virtual void unlisten(std::string_view caller, std::uint64_t event_id) = 0;
};

struct BuiltinReply {
  bool ok = false;
  std::string json;  // the result, or the error as a JSON string
};

BuiltinReply run_builtin(std::string_view command, std::string_view payload, bool payload_is_json,
                         std::string_view caller, bool caller_is_top, BuiltinTarget& target);

}  // namespace vorlune::shell
