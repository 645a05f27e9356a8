#pragma once
// Compact JSON text, written in the order the caller gives: no spaces or line breaks,
// JSON escaping with non-ASCII characters left as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::json {

// Appends `text` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(std::int64_t value);
  Writer& number(std::uint64_t value);
  Writer& number(std::int32_t value) { return number(static_cast<std::int64_t>(value)); }
  Writer& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
  Writer& boolean(bool value);
  Writer& null();
  // An already formatted JSON value.
  Writer& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace vorlune::json
