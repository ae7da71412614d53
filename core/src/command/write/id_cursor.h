// The host's new ids, handed out in order to the documents that need one.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "json/value.h"

namespace quorvel {

inline constexpr std::string_view kIdsExhausted = "Host 供给的 newId 数量不足";

class IdCursor {
 public:
  IdCursor() = default;
  // Keeps the string elements of `ids` in order; anything else is dropped.
  explicit IdCursor(Array ids);

  Result<std::string> next();

 private:
  Array ids_;
  size_t next_ = 0;
};

}  // namespace quorvel
