// Cache keys: a self-delimiting byte string of everything that decides a
// result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "json/value.h"

namespace quorvel::py {

// Keys are compared, never read: each part is written as a tag and, for
// texts, a length and the raw bytes. That makes every part self-delimiting
// (so two different calls never meet on one key) at the cost of a copy,
// where escaping as JSON would cost a pass over every character.
//
// Written through a cursor into a string grown ahead in large steps: each
// part checks its room once, where a string's appends check it (and end the
// string) at every byte.
class KeyWriter {
 public:
  KeyWriter(std::string& out, size_t expected) : out_(out) {
    size_t used = out_.size();
    out_.resize(used + expected);
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;
  // Cuts the string to what was written.
  ~KeyWriter() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

  void tag(char c) {
    room(1);
    *at_++ = c;
  }
  void text(std::string_view s) {
    room(kMaxSizeBytes + s.size());
    put_size(s.size());
    put(s.data(), s.size());
  }
  void tagged_text(char c, std::string_view s) {
    room(1 + kMaxSizeBytes + s.size());
    *at_++ = c;
    put_size(s.size());
    put(s.data(), s.size());
  }
  void tagged_size(char c, size_t n) {
    room(1 + kMaxSizeBytes);
    *at_++ = c;
    put_size(n);
  }
  // Where the next part goes, to come back to and write a part again.
  size_t mark() const { return static_cast<size_t>(at_ - out_.data()); }
  void rewind(size_t mark) { at_ = out_.data() + mark; }
  // What was written from `mark` on (valid until the next write).
  std::string_view written_since(size_t mark) const {
    return std::string_view(out_.data() + mark, static_cast<size_t>(at_ - out_.data()) - mark);
  }

  template <class T>
  void raw(char c, T bits) {
    room(1 + sizeof bits);
    *at_++ = c;
    put(&bits, sizeof bits);
  }

 private:
  static constexpr size_t kMaxSizeBytes = 10;

  void room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) grow(n);
  }
  void grow(size_t n) {
    size_t used = static_cast<size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  // Seven bits a byte, the high bit marking that more follow: most sizes take one byte.
  void put_size(size_t n) {
    while (n >= 0x80) {
      *at_++ = static_cast<char>((n & 0x7F) | 0x80);
      n >>= 7;
    }
    *at_++ = static_cast<char>(n);
  }
  void put(const void* data, size_t n) {
    std::memcpy(at_, data, n);
    at_ += n;
  }

  std::string& out_;
  char* at_;
  char* end_;
};

// Writes `v` exactly, with what JSON would not tell apart but the planner
// does (see plan_cache.cpp).
void write_key_value(const Value& v, KeyWriter& out);

}  // namespace quorvel::py
