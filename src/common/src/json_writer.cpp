/*
 * Writes compact JSON by appending to one string, with need_comma_ as the only state. The flag is
 * set after every value and cleared after an opening bracket or a key. That is how before_value
 * puts a comma between siblings but never after "{", "[" or ":". Nesting is not checked: the
 * caller must balance begin and end calls and alternate key and value inside objects.
 */
#include "vorlune/json_writer.hpp"

#include <cstdio>

namespace vorlune::json {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Writer::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() { before_value(); out_ += '{'; need_comma_ = false; return *this; }
// Closing writes no comma of its own but sets need_comma_, so a following sibling gets one.
Writer& Writer::end_object() { out_ += '}'; need_comma_ = true; return *this; }
Writer& Writer::begin_array() { before_value(); out_ += '['; need_comma_ = false; return *this; }
Writer& Writer::end_array() { out_ += ']'; need_comma_ = true; return *this; }

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  // Clearing the flag stops the before_value call of the key's value from putting a comma after
  // the colon.
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) { before_value(); append_string(out_, text); return *this; }
Writer& Writer::number(std::int64_t value) { before_value(); out_ += std::to_string(value); return *this; }
Writer& Writer::number(std::uint64_t value) { before_value(); out_ += std::to_string(value); return *this; }
Writer& Writer::boolean(bool value) { before_value(); out_ += value ? "true" : "false"; return *this; }
Writer& Writer::null() { before_value(); out_ += "null"; return *this; }
Writer& Writer::raw(std::string_view json) { before_value(); out_ += json; return *this; }

}  // namespace vorlune::json
