/*
 * Checks Error's text layout and context chaining, including how Result passes context to its
 * error and leaves a success untouched.
 */
#include "vorlune/error.hpp"

#include <gtest/gtest.h>

namespace vorlune {
namespace {

TEST(ErrorText, FormatsCausesByCount) {
  struct Case {
    Error error;
    std::string text;
  };
  // The cases cover no cause, one cause (four-space indent, no index) and three causes (indexed "
  // 0: "). They also cover a multi-line cause in each layout, whose second line is indented by 4
  // or 7 spaces to match.
  const Case cases[] = {
      {Error("sem token na resposta"), "sem token na resposta"},
      {Error("POST host-token falhou", {"connection refused"}),
       "POST host-token falhou\n\nCaused by:\n    connection refused"},
      {Error("fonte de captura inválida", {"sem largura da janela", "a", "b"}),
       "fonte de captura inválida\n\nCaused by:\n    0: sem largura da janela\n    1: a\n    2: b"},
      {Error("m", {"one\ntwo"}), "m\n\nCaused by:\n    one\n    two"},
      {Error("m", {"one\ntwo", "x"}), "m\n\nCaused by:\n    0: one\n       two\n    1: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.full_text(), c.text);
}

TEST(ErrorText, IndexIsRightAlignedInFiveColumns) {
  // Eleven causes reach index 10, the first with two digits, showing that the padding keeps the
  // colons aligned.
  std::vector<std::string> causes(11, "c");
  const std::string text = Error("m", causes).full_text();
  EXPECT_NE(text.find("\n    9: c\n   10: c"), std::string::npos);
}

TEST(ErrorContext, PushesOldMessageToFrontOfCauses) {
  Error inner("io", {"root"});
  Error outer = inner.context("outer");
  EXPECT_EQ(outer.message(), "outer");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"io", "root"}));

  // A Result built from an error with no causes gets that error's message as its only cause.
  Result<int> failed = Error("low");
  Result<int> wrapped = std::move(failed).context("high");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"low"});

  Result<void> fine;
  EXPECT_TRUE(std::move(fine).context("unused").ok());
}

}  // namespace
}  // namespace vorlune
