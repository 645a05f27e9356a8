/*
 * Checks the writer's comma placement, number range and string escaping.
 */
#include "vorlune/json_writer.hpp"

#include <gtest/gtest.h>

namespace vorlune::json {
namespace {

TEST(JsonWriter, WritesCompactRecordsInGivenOrder) {
  Writer w;
  w.begin_array();
  w.begin_object().key("id").number(std::int64_t{-5}).key("title").string("Olá \"x\"\n").key("n").null().end_object();
  // The largest uint64_t value must come out exactly, through the unsigned overload.
  w.begin_object().key("b").boolean(true).key("u").number(std::uint64_t{18446744073709551615u}).end_object();
  w.end_array();
  EXPECT_EQ(w.str(),
            R"([{"id":-5,"title":"Olá \"x\"\n","n":null},{"b":true,"u":18446744073709551615}])");
}

TEST(JsonWriter, EscapesControlCharactersAndKeepsNonAscii) {
  std::string out;
  // The explicit length 8 counts the em dash as three UTF-8 bytes, and the dash must pass
  // unescaped, as must "/".
  append_string(out, std::string("\x01\x1f\\/—\t", 8));
  EXPECT_EQ(out, "\"\\u0001\\u001f\\\\/—\\t\"");
}

}  // namespace
}  // namespace vorlune::json
