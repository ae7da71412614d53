#include "json/value.h"

#include <algorithm>
#include <new>
#include <variant>

namespace quorvel {

namespace {
bool key_less(const Object::Member& m, std::string_view key) { return std::string_view(m.first) < key; }
}  // namespace

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto& m : members) set(m.first, m.second);
}

namespace {

bool member_less(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

// The first eight bytes of a key as a big-endian integer: comparing these
// orders most keys without a byte-wise compare.
uint64_t key_prefix(const std::string& key) {
  uint64_t p = 0;
  size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < n; ++i) p |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
  return p;
}

struct SortKey {
  uint64_t prefix;
  uint32_t index;
};

// Up to this many entries a stable insertion sort in place beats sorting an
// index: the host's small dicts arrive out of key order on every call, and
// the index and the second member list cost two allocations each time.
constexpr size_t kSortInPlaceMax = 16;

void insertion_sort_stable(std::vector<Object::Member>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!member_less(entries[i], entries[i - 1])) continue;
    Object::Member moving = std::move(entries[i]);
    size_t j = i;
    for (; j > 0 && member_less(moving, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
    entries[j] = std::move(moving);
  }
}

// Of repeated keys (adjacent once sorted) keeps the last entry.
void drop_earlier_repeats(std::vector<Object::Member>& entries) {
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

}  // namespace

Object Object::from_entries(std::vector<Member>&& entries) {
  Object out;
  out.reordered_ = !std::is_sorted(entries.begin(), entries.end(), member_less);
  if (!out.reordered_ &&
      std::adjacent_find(entries.begin(), entries.end(),
                         [](const Member& a, const Member& b) { return a.first == b.first; }) == entries.end()) {
    out.members_ = std::move(entries);
    return out;
  }
  if (entries.size() <= kSortInPlaceMax) {
    insertion_sort_stable(entries);
    drop_earlier_repeats(entries);
    out.members_ = std::move(entries);
    return out;
  }
  std::vector<SortKey> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = {key_prefix(entries[i].first), static_cast<uint32_t>(i)};
  // Ties on the key fall back to the entry's position, which makes the sort
  // stable: of repeated keys the later entry sorts last.
  std::sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = entries[a.index].first.compare(entries[b.index].first);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  out.members_.reserve(entries.size());
  for (size_t i = 0; i < order.size(); ++i) {
    Member& m = entries[order[i].index];
    bool repeated_later = i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
                          entries[order[i + 1].index].first == m.first;
    if (!repeated_later) out.members_.push_back(std::move(m));
  }
  return out;
}

Object::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

namespace {

// Up to this many members a scan that compares lengths first beats a binary
// search, which compares bytes at every step; stages, operators and commands
// have a handful of members.
constexpr size_t kScannedMembers = 8;

template <class Members>
auto* find_member(Members& members, std::string_view key) {
  using Found = decltype(&members.begin()->second);
  if (members.size() <= kScannedMembers) {
    for (auto& m : members)
      if (m.first.size() == key.size() && std::string_view(m.first) == key) return &m.second;
    return static_cast<Found>(nullptr);
  }
  auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
  return it != members.end() && it->first == key ? &it->second : static_cast<Found>(nullptr);
}

}  // namespace

const Value* Object::find(std::string_view key) const { return find_member(members_, key); }

Value* Object::find(std::string_view key) { return find_member(members_, key); }

Value& Object::set(std::string key, Value value) {
  if (members_.empty() || members_.back().first < key) {
    members_.emplace_back(std::move(key), std::move(value));
    return members_.back().second;
  }
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.emplace(it, std::move(key), std::move(value))->second;
}

Value& Object::operator[](std::string_view key) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), Value())->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

void Object::insert_absent(std::vector<Member> entries) {
  if (entries.empty()) return;
  std::stable_sort(entries.begin(), entries.end(), member_less);
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Member& a, const Member& b) { return a.first == b.first; }),
                entries.end());
  std::vector<Member> merged;
  merged.reserve(members_.size() + entries.size());
  auto present = members_.begin();
  for (Member& entry : entries) {
    while (present != members_.end() && present->first < entry.first) merged.push_back(std::move(*present++));
    if (present == members_.end() || present->first != entry.first) merged.push_back(std::move(entry));
  }
  for (; present != members_.end(); ++present) merged.push_back(std::move(*present));
  members_ = std::move(merged);
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

double Value::to_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::Double: return as_double();
    default: return 0.0;
  }
}

bool Value::get_int64(int64_t& out) const {
  if (is_int()) {
    out = as_int();
    return true;
  }
  if (is_uint() && as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(as_uint());
    return true;
  }
  return false;
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::get(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value::Value(const Value& other) { construct_from(other); }

Value& Value::operator=(const Value& other) {
  // Copied first: `other` may live inside this value.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::assign_over_container(Value&& other) noexcept {
  if (this == &other) return *this;
  // Taken out first: `other` may live inside this value.
  Value taken(std::move(other));
  destroy();
  construct_from(std::move(taken));
  return *this;
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == other.bool_;
    case Kind::UInt: return uint_ == other.uint_;
    case Kind::Int: return int_ == other.int_;
    case Kind::Double: return double_ == other.double_;
    case Kind::String: return string_ == other.string_;
    case Kind::Array: return array_ == other.array_;
    case Kind::Object: return object_ == other.object_;
  }
  return false;
}

namespace {

// Nesting destroyed by plain recursion; anything deeper is unwound with a
// heap stack instead of the call stack.
constexpr int kRecursiveDestroyDepth = 512;

bool is_nonempty_container(const Value& v) {
  if (const Array* a = v.if_array()) return !a->empty();
  if (const Object* o = v.if_object()) return !o->empty();
  return false;
}

// Moves the non-empty containers directly below `v` onto `pending`.
void detach_nested(Value& v, std::vector<Value>& pending) {
  if (Array* a = v.if_array()) {
    for (Value& e : *a)
      if (is_nonempty_container(e)) pending.push_back(std::move(e));
  } else if (Object* o = v.if_object()) {
    for (auto& member : *o)
      if (is_nonempty_container(member.second)) pending.push_back(std::move(member.second));
  }
}

}  // namespace

inline void Value::release() noexcept {
  switch (kind_) {
    case Kind::String: string_.~basic_string(); break;
    case Kind::Array: array_.~Array(); break;
    case Kind::Object: object_.~Object(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::destroy() noexcept {
  if (holds_elements()) flatten_nested(0);
  release();
}

// The depth travels as an argument, not in a thread-local counter: values
// are destroyed by the thousand per call and a thread-local costs a lookup
// in a shared library.
void Value::flatten_nested(int depth) noexcept {
  if (depth >= kRecursiveDestroyDepth) {
    destroy_iteratively();
    return;
  }
  auto flatten = [depth](Value& child) {
    if (!child.holds_elements()) return;
    child.flatten_nested(depth + 1);
    child.release();
  };
  if (Array* a = if_array()) {
    for (Value& e : *a) flatten(e);
  } else if (Object* o = if_object()) {
    for (auto& member : *o) flatten(member.second);
  }
}

void Value::destroy_iteratively() noexcept {
  std::vector<Value> pending;
  detach_nested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach_nested(v, pending);
  }
  release();
}

}  // namespace quorvel
