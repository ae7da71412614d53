// Plans and translations by everything that decides them, so a repeated
// request skips parsing, planning, translating and building the Python form. Entries are kept as
// Python objects that never leave the cache: each hit hands out a fresh copy
// of their containers (the leaves are immutable), so a caller that edits its
// plan cannot change the next caller's.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/value.h"
#include "permission.h"

namespace quorvel::py {

class PlanCache {
 public:
  // Least recently used entries go first beyond this many.
  static constexpr size_t kCapacity = 256;
  // Keys (mostly the parameters) longer than this are not kept: such calls
  // are seldom repeated and their plans are large.
  static constexpr size_t kMaxKeyBytes = 16 * 1024;

  PlanCache() = default;
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;
  ~PlanCache() { clear(); }  // the owner is freed with the GIL held

  // A fresh copy of the result stored under `key` (a new reference); null
  // with no error set when there is none, or with an error set when copying
  // failed.
  PyObject* find(const std::string& key);
  // Keeps a private copy of `result` once its key comes a second time: a
  // call seen once (fresh parameter values, most often) then costs no copy
  // and evicts nothing. A failed copy or an overlong key is simply not kept.
  void store(std::string key, PyObject* result);
  // Drops every entry: schemas or settings are about to change.
  void clear();

 private:
  using Entry = std::pair<std::string, PyObject*>;
  // Records the key and tells whether it was recorded before.
  bool seen_before(const std::string& key);
  std::mutex mutex_;  // guards the tables only; no Python code runs under it
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_key_;  // views the entries' keys
  // Hashes of keys seen once, one per slot; keys that collide may keep each
  // other out of the cache, never get a wrong entry.
  static constexpr size_t kSeenSlots = 1024;
  std::array<size_t, kSeenSlots> seen_{};
};

// The cache key of one planning call: the method, the query text, the
// converted parameters and route override (by value: the planner writes
// parameter values into the plan) and every member of the context.
std::string plan_cache_key(std::string_view method, std::string_view gql, const Value& params,
                           const Context* ctx, const Value& route_override);

// Converts the command of a translation into `out` as a value argument is
// (None gives null) and writes the translation's cache key (the backend as
// named and the command) into `key` in the same walk. False with a Python
// exception set.
bool translation_command(std::string_view backend, PyObject* command, Value& out, std::string& key);

// A copy of `obj` with every dict and list copied and every other object
// shared: enough for objects made by json_to_py, whose leaves are immutable.
PyObject* fresh_containers(PyObject* obj);

}  // namespace quorvel::py
