// Trimming Unicode white space (the characters with the White_Space
// property) from both ends of UTF-8 text.
#pragma once

#include <string_view>

namespace quorvel {

// `s` without its leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s);

}  // namespace quorvel
