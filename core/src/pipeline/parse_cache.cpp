#include "pipeline/parse_cache.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "native_stack.h"

namespace quorvel::parse_cache {

namespace {

constexpr size_t kCapacity = 256;
constexpr size_t kMaxTextBytes = 4096;
constexpr int kMaxDepth = 32;

// Levels of relations below the root: the depth parsing checked the stack for.
int depth_of(const RelationList& relations) {
  int deepest = 0;
  for (const auto& [_, sub] : relations) deepest = std::max(deepest, 1 + depth_of(sub.relations));
  return deepest;
}

struct Entry {
  Ast tree;
  int depth;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Cache {
 public:
  std::optional<Ast> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(text);
    if (it == entries_.end() || stack_short(it->second.depth)) return std::nullopt;
    return it->second.tree;
  }

  void store(std::string_view text, const Ast& tree) {
    if (text.size() > kMaxTextBytes) return;
    int depth = depth_of(tree.relations);
    if (depth > kMaxDepth) return;
    std::lock_guard lock(mutex_);
    // Dropping everything at the limit keeps this simple; a host with more
    // distinct texts than that only parses as it did without the cache.
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_.try_emplace(std::string(text), Entry{tree, depth});
  }

 private:
  // Parsing checks the stack at each level it enters, from frames deeper
  // than this one; twice the levels covers those frames with room to spare,
  // so a hit never admits a tree the parse would have refused.
  static bool stack_short(int depth) { return native_stack_short_for_depth(2 * depth + 1); }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

Cache& cache() {
  static Cache* instance = new Cache();  // never destroyed: planning may run during exit
  return *instance;
}

}  // namespace

std::optional<Ast> find(std::string_view text) { return cache().find(text); }

void store(std::string_view text, const Ast& tree) { cache().store(text, tree); }

}  // namespace quorvel::parse_cache
