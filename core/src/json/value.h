// The document value model: null, boolean, three number forms, string, array
// and an object kept sorted by the UTF-8 bytes of its keys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {

class Value;
using Array = std::vector<Value>;

// Sorted map of string keys. Small objects dominate (commands, conditions),
// so a sorted vector with binary search beats a node-based map.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  // Builds from entries in any order with one stable sort; of repeated keys
  // the later entry wins.
  static Object from_entries(std::vector<Member>&& entries);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts or replaces; the key keeps its sorted place.
  Value& set(std::string key, Value value);
  // The member's value, inserted as null when missing.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void reserve(size_t n) { members_.reserve(n); }
  size_t capacity() const { return members_.capacity(); }
  // Appends without sorting; the caller guarantees the key sorts after every
  // present key (used when copying entries that are already in order). Key
  // and value are built in place from what names them (a literal, a view, a
  // string or value to move, a bool...): objects are built this way by the
  // hundred per call, and a temporary member costs a move and a destruction.
  template <class Key, class V>
  void push_back_sorted(Key&& key, V&& value);
  // Adds, in one merge, the entries whose keys the object lacks; a present
  // key keeps its value and of repeated entries the first wins. Inserting
  // many members one by one would move the tail each time.
  void insert_absent(std::vector<Member> entries);

  bool operator==(const Object& other) const;

  // Whether from_entries received its keys in another order than the sorted
  // one it keeps. Where key order means something (a sort of several keys)
  // the caller's order is lost, which must not pass silently.
  bool keys_were_reordered() const { return reordered_; }

 private:
  const_iterator lower_bound(std::string_view key) const;
  iterator lower_bound(std::string_view key);
  std::vector<Member> members_;
  bool reordered_ = false;
};

enum class Kind : uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

// A tagged union rather than a std::variant: values are built, moved and
// destroyed by the hundred per call, and a switch on the tag costs less than
// the variant's visits; a scalar's destruction is a compare, inline.
class Value {
 public:
  Value() noexcept {}
  Value(const Value& other);
  Value(Value&& other) noexcept { construct_from(std::move(other)); }
  Value& operator=(const Value& other);
  // A value holding no container cannot hold `other` either: it lets go of
  // what it holds and takes `other` over directly.
  Value& operator=(Value&& other) noexcept {
    if (kind_ >= Kind::Array && !is_bare_container()) return assign_over_container(std::move(other));
    if (this != &other) {
      if (kind_ == Kind::String) string_.~basic_string();
      construct_from(std::move(other));
    }
    return *this;
  }
  // Destroys nested containers without deep recursion, so no value, however
  // it was built, can exhaust the stack when it goes away.
  ~Value() {
    if (kind_ == Kind::String) string_.~basic_string();
    else if (kind_ > Kind::String && !is_bare_container()) destroy();
  }
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool), bool_(b) {}
  // Non-negative integers are always held unsigned, negatives signed.
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}
  Value(long long v) noexcept {
    if (v < 0) {
      kind_ = Kind::Int;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::UInt;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  Value(unsigned v) noexcept : kind_(Kind::UInt), uint_(v) {}
  Value(unsigned long v) noexcept : kind_(Kind::UInt), uint_(v) {}
  Value(unsigned long long v) noexcept : kind_(Kind::UInt), uint_(v) {}
  Value(double d) noexcept : kind_(Kind::Double), double_(d) {}
  Value(const char* s) : kind_(Kind::String), string_(s) {}
  Value(std::string s) noexcept : kind_(Kind::String), string_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), string_(s) {}
  Value(Array a) noexcept : kind_(Kind::Array), array_(std::move(a)) {}
  Value(Object o) noexcept : kind_(Kind::Object), object_(std::move(o)) {}

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_uint() const { return kind_ == Kind::UInt; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_double() const { return kind_ == Kind::Double; }
  bool is_integer() const { return is_uint() || is_int(); }
  bool is_number() const { return is_uint() || is_int() || is_double(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Reading a value as another kind than it holds throws, as std::get does.
  bool as_bool() const { return expect(Kind::Bool), bool_; }
  uint64_t as_uint() const { return expect(Kind::UInt), uint_; }
  int64_t as_int() const { return expect(Kind::Int), int_; }
  double as_double() const { return expect(Kind::Double), double_; }
  const std::string& as_string() const { return expect(Kind::String), string_; }
  std::string& as_string() { return expect(Kind::String), string_; }
  const Array& as_array() const { return expect(Kind::Array), array_; }
  Array& as_array() { return expect(Kind::Array), array_; }
  const Object& as_object() const { return expect(Kind::Object), object_; }
  Object& as_object() { return expect(Kind::Object), object_; }

  const bool* if_bool() const { return is_bool() ? &bool_ : nullptr; }
  const std::string* if_string() const { return is_string() ? &string_ : nullptr; }
  const Array* if_array() const { return is_array() ? &array_ : nullptr; }
  Array* if_array() { return is_array() ? &array_ : nullptr; }
  const Object* if_object() const { return is_object() ? &object_ : nullptr; }
  Object* if_object() { return is_object() ? &object_ : nullptr; }

  // Any number as a double (integers converted).
  double to_double() const;
  // The integer value when it is an integer that fits a signed 64-bit int.
  bool get_int64(int64_t& out) const;

  // Member lookup on an object; null pointer for a missing key or a non-object.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);

  bool operator==(const Value& other) const;

 private:
  void expect(Kind kind) const {
    if (kind_ != kind) wrong_kind();
  }
  [[noreturn]] static void wrong_kind();

  // Takes over (from an rvalue) or copies (from an lvalue) what `other`
  // holds; *this holds nothing yet. A moved-from `other` keeps its kind with
  // its contents moved from, as a moved-from variant does. Inline: moves
  // happen by the thousand per call.
  template <class Source>
  void construct_from(Source&& other) noexcept(std::is_rvalue_reference_v<Source&&>) {
    switch (other.kind_) {
      case Kind::Null: break;
      case Kind::Bool: bool_ = other.bool_; break;
      case Kind::UInt: uint_ = other.uint_; break;
      case Kind::Int: int_ = other.int_; break;
      case Kind::Double: double_ = other.double_; break;
      case Kind::String: new (&string_) std::string(std::forward<Source>(other).string_); break;
      case Kind::Array: new (&array_) Array(std::forward<Source>(other).array_); break;
      case Kind::Object: new (&object_) Object(std::forward<Source>(other).object_); break;
    }
    kind_ = other.kind_;
  }
  // Move assignment to a value holding an array or object, which `other`
  // may be part of.
  Value& assign_over_container(Value&& other) noexcept;
  // Destroys a string or container (nested containers flattened first).
  void destroy() noexcept;
  // Destroys what the value holds, its nested containers already flattened,
  // and leaves it null. Inline in value.cpp, its only user: flattening
  // releases every nested container, and a call each costs more than the
  // release of a small one.
  inline void release() noexcept;
  // Empties every nested container bottom-up, `depth` levels below the
  // value being destroyed, so that its own destruction meets only scalars,
  // strings and empty containers.
  void flatten_nested(int depth) noexcept;
  // An array or object without storage (moved from, or never filled): its
  // destructor has nothing to do, so destroying or overwriting it is
  // decided inline; values pass through moves by the thousand per call,
  // each leaving one behind.
  bool is_bare_container() const {
    return kind_ == Kind::Array ? array_.capacity() == 0 : object_.capacity() == 0;
  }
  // A non-empty array or object: moved-from and empty containers, which
  // values pass through by the thousand, have nothing to flatten.
  bool holds_elements() const {
    if (kind_ == Kind::Array) return !array_.empty();
    if (kind_ == Kind::Object) return !object_.empty();
    return false;
  }
  void destroy_iteratively() noexcept;

  Kind kind_ = Kind::Null;
  union {
    bool bool_;
    uint64_t uint_;
    int64_t int_;
    double double_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

template <class Key, class V>
inline void Object::push_back_sorted(Key&& key, V&& value) {
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
}

}  // namespace quorvel
