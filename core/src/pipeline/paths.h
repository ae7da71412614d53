// Dotted field paths: their order, the paths another path covers, and the
// small sets of names a query's planning collects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "name_order.h"
#include "pipeline/util.h"

namespace quorvel {

// Dotted paths compared segment by segment ("." below every other byte): the
// paths below a path directly follow it, and among the paths that land in
// one nested object the keys come in ascending order.
bool path_less(std::string_view a, std::string_view b);

// A set of names or dotted paths in NameLess order (the order of a
// std::set<std::string, NameLess>), held as views: every member must come
// from text that outlives the set (the query tree, the schema, a literal).
// Planning builds a few per call over a handful of names; one sorted block
// costs far less than a node and a string per member.
class PathSet {
 public:
  using const_iterator = std::vector<std::string_view>::const_iterator;

  PathSet() = default;
  PathSet(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) insert(n);
  }

  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  bool contains(std::string_view name) const {
    auto it = lower_bound(name);
    return it != items_.end() && *it == name;
  }
  // Whether the name was new.
  bool insert(std::string_view name) {
    auto it = lower_bound(name);
    if (it != items_.end() && *it == name) return false;
    items_.insert(it, name);
    return true;
  }
  template <class Pred>
  void erase_if(Pred&& pred) {
    std::erase_if(items_, std::forward<Pred>(pred));
  }

 private:
  const_iterator lower_bound(std::string_view name) const {
    return std::lower_bound(items_.begin(), items_.end(), name, NameLess{});
  }
  std::vector<std::string_view> items_;
};

// Removes every path below another path of the set ("a.b" beside "a"): an
// inclusion projection may not name both, and the outer one covers the inner.
void drop_covered_paths(PathSet& paths);

}  // namespace quorvel
