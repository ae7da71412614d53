#include "unicode_trim.h"

#include <cstddef>

namespace quorvel {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t whitespace_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
size_t trailing_whitespace_len(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (whitespace_len(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = whitespace_len(s)) s.remove_prefix(n);
  while (size_t n = trailing_whitespace_len(s)) s.remove_suffix(n);
  return s;
}

}  // namespace quorvel
