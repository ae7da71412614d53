// The byte order of names for the maps and sets looked up on every call
// (a schema's fields and relations, a query's directives): the order of
// std::less<> on strings, compared inline. Names are short and mostly differ
// in their first bytes, where a call to memcmp costs more than the compare.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel {

struct NameLess {
  using is_transparent = void;

  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
  }
};

}  // namespace quorvel
