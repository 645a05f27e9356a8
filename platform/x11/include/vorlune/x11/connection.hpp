#pragma once
// One connection to the X server with its own error bookkeeping. X errors are recorded per
// connection instead of ending the process, and a broken connection (the server went away) marks
// only that connection dead: other connections of the process, the shell's included, go on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorlune/error.hpp"

typedef struct _XDisplay Display;

namespace vorlune::x11 {

class Connection {
 public:
  // Opens $DISPLAY (or `name`). The first open of the process also opens one more connection,
  // which the process keeps to its end (see connection.cpp: it keeps libXext's shared records).
  static Result<Connection> open(const char* name = nullptr);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Display* get() const { return display_; }
  int fd() const;
  // True once the connection broke; every later call on it fails quietly.
  bool dead() const;

  // Starts recording X errors of this connection afresh (earlier requests are flushed first).
  void begin_trap();
  // Waits for the server to answer every request made since begin_trap() and returns the text of
  // the first error among them: the X error's text and its code, "BadWindow (invalid Window
  // parameter) (0x00000003)". Also fails when the connection broke.
  std::optional<std::string> end_trap();

  // For a single request that waits for its own reply (errors come before the reply): forget
  // recorded errors, then take the one the request caused. No extra round trip.
  void clear_errors();
  std::optional<std::string> take_error();

 private:
  Connection(Display* display, std::uint64_t owner);
  Display* display_ = nullptr;
  std::uint64_t owner_ = 0;
};

// "<text of the X error> (0x<code in 8 upper-case hex digits>)".
std::string format_x_error(Display* display, int code);

}  // namespace vorlune::x11
