/*
 * Matches a whole text against a glob pattern by backtracking only to the last `*`. On a mismatch,
 * glob_match returns to just after that star and lets the star take one more text character.
 * match_set checks one bracket set against one character.
 */
#include "glob.hpp"

namespace vorlune::shell {
namespace {

// Matches one `[...]` set at pattern[p] against c; sets `next` past the set. False on a bad set.
bool match_set(std::string_view pattern, std::size_t p, char c, std::size_t& next, bool& matched) {
  std::size_t i = p + 1;
  bool negate = i < pattern.size() && pattern[i] == '!';
  if (negate) ++i;
  bool found = false;
  bool first = true;
  // The first character after `[` or `[!` is literal even when it is `]`, so `[]a]` matches ] or
  // a.
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char lo = pattern[i];
    char hi = lo;
    // A `-` right before the closing `]` is literal, as in `[a-]`.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 3;
    } else {
      i += 1;
    }
    if (c >= lo && c <= hi) found = true;
  }
  if (i >= pattern.size()) return false;
  next = i + 1;
  matched = found != negate;
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star = p++;
        resume = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        std::size_t next = 0;
        bool matched = false;
        if (!match_set(pattern, p, text[t], next, matched)) return false;
        if (matched) {
          p = next;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace vorlune::shell
