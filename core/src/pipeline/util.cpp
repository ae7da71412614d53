/*
 * Builds field references and appends the ordering stages of a pipeline level.
 */
#include "pipeline/util.h"

namespace quorvel {

// field_ref("price") gives "$price", with its size reserved once.
std::string field_ref(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 1);
  s += '$';
  s += name;
  return s;
}

void append_order(Array& stages, const Value* sort, const Value* skip, const Value* limit) {
  if (sort && !sort->is_null()) stages.push_back(one_member("$sort", *sort));
  if (skip && !skip->is_null()) stages.push_back(one_member("$skip", *skip));
  if (limit && !limit->is_null()) stages.push_back(one_member("$limit", *limit));
}

}  // namespace quorvel
