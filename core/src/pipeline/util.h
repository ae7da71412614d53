// Small helpers shared by the pipeline builders: one-member documents, field
// references and the ordering stages of a level.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/value.h"
#include "name_order.h"

namespace quorvel {

using StringSet = std::set<std::string, NameLess>;

// {key: value}, the shape of every stage and of many operator documents. Key
// and value are built in place from what names them, as push_back_sorted.
template <class Key, class V>
Value one_member(Key&& key, V&& value) {
  Value out{Object{}};
  Object& members = out.as_object();
  members.reserve(1);
  if constexpr (std::is_array_v<std::remove_reference_t<Key>> &&
                std::is_const_v<std::remove_extent_t<std::remove_reference_t<Key>>>) {
    // A literal key: its length is known, no strlen per document.
    constexpr size_t n = std::extent_v<std::remove_reference_t<Key>>;
    members.push_back_sorted(std::string_view(key, n - 1), std::forward<V>(value));
  } else {
    members.push_back_sorted(std::forward<Key>(key), std::forward<V>(value));
  }
  return out;
}

// The values, moved into an array: a braced Array{...} copies each element
// out of its initializer list, nested containers included.
template <class... Values>
Array array_of(Values&&... values) {
  Array out;
  out.reserve(sizeof...(Values));
  (out.emplace_back(std::forward<Values>(values)), ...);
  return out;
}

// "$" + name: a field reference inside an aggregation expression.
std::string field_ref(std::string_view name);

// Appends {"$sort"}, {"$skip"}, {"$limit"} in that order, each only when its
// value is present and not null; values are copied unchanged.
void append_order(Array& stages, const Value* sort, const Value* skip, const Value* limit);

}  // namespace quorvel
