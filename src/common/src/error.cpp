/*
 * Builds and prints error chains. The rvalue context moves the current message to the front of a
 * new cause list, and the lvalue overload copies the error first and then delegates to it.
 * full_text lays the chain out in one of two ways: plain indentation for a single cause, numbered
 * lines for several.
 */
#include "vorlune/error.hpp"

#include <cstdio>

namespace vorlune {

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // Moving out of message_ and causes_ is allowed because this overload runs only on an rvalue,
  // whose contents the caller gives up.
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return Error(std::move(message), std::move(causes));
}

namespace {

// Appends one cause, indenting every line after its first by `indent` spaces.
void append_cause(std::string& out, const std::string& prefix, const std::string& cause,
                  std::size_t indent) {
  out += prefix;
  for (char c : cause) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::full_text() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += '\n';
    append_cause(out, "    ", causes_.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    char index[32];
    // %5zu pads the index to five columns, so 9 gives "    9: " and 10 gives "   10: ".
    // Continuation lines get 7 spaces so they sit under the text after the colon.
    std::snprintf(index, sizeof index, "%5zu: ", i);
    out += '\n';
    append_cause(out, index, causes_[i], 7);
  }
  return out;
}

}  // namespace vorlune
