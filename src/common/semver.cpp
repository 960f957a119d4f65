/*
 * Checks version strings with a hand-written scanner: each helper consumes a matching prefix from
 * a string_view passed by reference and reports whether it matched, and is_semver chains them in
 * order, accepting only when nothing is left over.
 */
#include "common/semver.hpp"

namespace vorn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" or a number without a leading zero.
bool take_number(std::string_view& s) {
  if (s.empty() || !is_digit(s.front())) return false;
  // A leading zero ends the number at once, so "01.2.3" leaves "1.2.3" and the following dot check
  // fails.
  if (s.front() == '0') {
    s.remove_prefix(1);
    return true;
  }
  while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);
  return true;
}

// One or more non-empty identifiers separated by dots.
bool take_identifiers(std::string_view& s) {
  for (;;) {
    size_t n = 0;
    while (n < s.size() && is_identifier_char(s[n])) ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
    if (s.empty() || s.front() != '.') return true;
    s.remove_prefix(1);
  }
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

bool is_semver(std::string_view text) {
  std::string_view s = text;
  if (!take_number(s) || !take(s, '.') || !take_number(s) || !take(s, '.') || !take_number(s)) return false;
  if (take(s, '-') && !take_identifiers(s)) return false;
  if (take(s, '+') && !take_identifiers(s)) return false;
  return s.empty();
}

}  // namespace vorn
