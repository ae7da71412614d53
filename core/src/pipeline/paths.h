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
//
// Names arriving in order are appended; the others wait at the end and the
// block is sorted once at the next read. A query may name thousands of paths
// in any order, and a sorted insert each would cost the square of that.
class PathSet {
 public:
  using const_iterator = std::vector<std::string_view>::const_iterator;

  PathSet() = default;
  PathSet(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) insert(n);
  }

  void reserve(size_t n) { items_.reserve(n); }
  size_t size() const { return sorted().size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return sorted().begin(); }
  const_iterator end() const { return sorted().end(); }

  bool contains(std::string_view name) const {
    const auto& items = sorted();
    auto it = std::lower_bound(items.begin(), items.end(), name, NameLess{});
    return it != items.end() && *it == name;
  }
  void insert(std::string_view name) {
    if (in_order_ == items_.size() && (items_.empty() || NameLess{}(items_.back(), name))) ++in_order_;
    items_.push_back(name);
  }
  template <class Pred>
  void erase_if(Pred&& pred) {
    sorted();
    std::erase_if(items_, std::forward<Pred>(pred));
    in_order_ = items_.size();
  }

 private:
  const std::vector<std::string_view>& sorted() const {
    if (in_order_ != items_.size()) {
      std::sort(items_.begin(), items_.end(), NameLess{});
      items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
      in_order_ = items_.size();
    }
    return items_;
  }
  // Sorting on a read changes no member, only where the members sit.
  mutable std::vector<std::string_view> items_;
  mutable size_t in_order_ = 0;  // items_[0, in_order_) is sorted and unique
};

// Removes every path below another path of the set ("a.b" beside "a"): an
// inclusion projection may not name both, and the outer one covers the inner.
void drop_covered_paths(PathSet& paths);

}  // namespace quorvel
