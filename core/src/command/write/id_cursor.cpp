/*
 * IdCursor hands out the host's new ids in order: the constructor keeps only the string elements,
 * and each next() moves one out, failing with kIdsExhausted once they are used up.
 */
#include "command/write/id_cursor.h"

#include <algorithm>

namespace quorvel {

IdCursor::IdCursor(Array ids) : ids_(std::move(ids)) {
  ids_.erase(std::remove_if(ids_.begin(), ids_.end(), [](const Value& v) { return !v.is_string(); }), ids_.end());
}

Result<std::string> IdCursor::next() {
  if (next_ >= ids_.size()) return Err(std::string(kIdsExhausted));
  return std::move(ids_[next_++].as_string());
}

}  // namespace quorvel
