/*
 * Strict UTF-8 validation with positioned messages, plus ICU-based White_Space testing and
 * root-locale lower-casing, used to filter window titles and process names and to order titles.
 */
#include "vorlune/publisher/text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vorlune::publisher {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    // Lead bytes are sorted into classes: ASCII passes alone, and 110xxxxx, 1110xxxx and 11110xxx
    // start 2-, 3- and 4-byte forms, each with the smallest code point it may encode. Anything
    // else, including a stray continuation byte or 0xF8 and above, fails as a 1-byte sequence; for
    // example, "HDMI\xFF" fails at index 4.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    if (i + len > n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    for (std::size_t k = 1; k < len; ++k) {
      // Here k counts the bytes accepted before the bad one, so C3 41 reports a sequence of 1 byte
      // from the lead byte's index.
      if ((s[i + k] & 0xC0) != 0x80) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms fall below min (C0 80 decodes to 0, under 0x80). Surrogates D800 to DFFF and
    // values past 10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

bool is_blank(std::string_view utf8) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(utf8.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(utf8.data()), i, length, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, which counts as not blank. Empty
    // text never enters the loop and is blank.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

std::string to_lower_full(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string_view up_to_nul(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

}  // namespace vorlune::publisher
