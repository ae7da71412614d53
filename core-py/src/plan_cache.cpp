#include "plan_cache.h"

#include <cmath>
#include <vector>

#include "cache_key.h"
#include "convert.h"
#include "depth_guard.h"
#include "gc_pause.h"

namespace quorvel::py {

namespace {

// One copy: its nesting depth, and the stack it started with.
struct CopyWalk {
  int depth = 0;
  StackGauge stack;
};

PyObject* copy_tree(PyObject* obj, CopyWalk& walk);

PyObject* copy_list(PyObject* list, CopyWalk& walk) {
  Py_ssize_t n = PyList_GET_SIZE(list);
  PyObject* out = PyList_New(n);
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = copy_tree(PyList_GET_ITEM(list, i), walk);
    if (!item) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, i, item);
  }
  return out;
}

// PyDict_Copy clones the key table in one go; only nested containers are
// then replaced, which never resizes the copy.
PyObject* copy_dict(PyObject* dict, CopyWalk& walk) {
  PyObject* out = PyDict_Copy(dict);
  if (!out) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyDict_CheckExact(value) && !PyList_CheckExact(value)) continue;
    PyObject* copy = copy_tree(value, walk);
    bool good = copy && PyDict_SetItem(out, key, copy) == 0;
    Py_XDECREF(copy);
    if (!good) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// Guarded as the first building was: a hit may come on a thread with less
// stack than the one that planned, where it must raise, not overrun.
PyObject* copy_tree(PyObject* obj, CopyWalk& walk) {
  if (!PyDict_CheckExact(obj) && !PyList_CheckExact(obj)) {
    Py_INCREF(obj);
    return obj;
  }
  DepthGuard guard(walk.depth, kToPyWhere, walk.stack);
  if (!guard.ok()) return nullptr;
  return PyDict_CheckExact(obj) ? copy_dict(obj, walk) : copy_list(obj, walk);
}

void write_optional_string(const std::optional<std::string>& s, KeyWriter& out) {
  if (!s) {
    out.tag('-');
    return;
  }
  out.tagged_text('s', *s);
}

// Every member of Context, since any of them may change a plan (binding them
// all by name stops the build when a member is added and not keyed here).
void write_context(const Context* ctx, KeyWriter& out) {
  if (!ctx) {
    out.tag('n');
    return;
  }
  const auto& [user_id, roles, role, internal] = *ctx;
  out.tag(internal ? 'i' : 'e');
  write_optional_string(user_id, out);
  write_optional_string(role, out);
  if (!roles) {
    out.tag('-');
    return;
  }
  out.tagged_size('[', roles->size());
  for (const std::string& r : *roles) out.text(r);
}

}  // namespace

// The value exactly, with what JSON would not tell apart but the planner
// does: integers from doubles and the sign of a zero (the double's bits are
// written), and each object whose keys were given out of name order (a sort
// of several keys so given is refused). The mark sits on the object itself:
// a flag for the whole value would let a reordered sort share the key of an
// ordered sort beside another reordered object.
void write_key_value(const Value& v, KeyWriter& out) {
  switch (v.kind()) {
    case Kind::Null: out.tag('n'); return;
    case Kind::Bool: out.tag(v.as_bool() ? 't' : 'f'); return;
    case Kind::UInt: out.raw('u', v.as_uint()); return;
    case Kind::Int: out.raw('i', v.as_int()); return;
    case Kind::Double: out.raw('d', v.as_double()); return;
    case Kind::String: out.tagged_text('s', v.as_string()); return;
    case Kind::Array:
      out.tagged_size('[', v.as_array().size());
      for (const Value& e : v.as_array()) write_key_value(e, out);
      return;
    case Kind::Object: {
      const Object& o = v.as_object();
      out.tagged_size(o.size() > 1 && o.keys_were_reordered() ? '~' : '{', o.size());
      for (const auto& [k, e] : o) {
        out.text(k);
        write_key_value(e, out);
      }
      return;
    }
  }
}

PyObject* fresh_containers(PyObject* obj) {
  // As in json_to_py: fresh containers that cannot form cycles yet.
  GcPause gc_pause;
  CopyWalk walk;
  return copy_tree(obj, walk);
}

std::string plan_cache_key(std::string_view method, std::string_view gql, const Value& params,
                           const Context* ctx, const Value& route_override) {
  std::string key;
  {
    KeyWriter out(key, gql.size() + 256);
    out.text(method);
    out.text(gql);
    write_key_value(params, out);
    write_key_value(route_override, out);
    write_context(ctx, out);
  }
  return key;
}

bool translation_command(std::string_view backend, PyObject* command, Value& out, std::string& key) {
  KeyWriter writer(key, 1024);
  writer.text("dialect_translate");
  writer.text(backend);
  if (command && command != Py_None) return py_to_json(command, out, writer);
  out = Value();
  write_key_value(out, writer);
  return true;
}

PyObject* PlanCache::find(const std::string& key) {
  PyObject* held = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    held = it->second->second;
    Py_INCREF(held);  // a clear() on another thread must not free it under the copy
  }
  PyObject* out = fresh_containers(held);
  Py_DECREF(held);
  return out;
}

bool PlanCache::seen_before(const std::string& key) {
  const size_t hash = std::hash<std::string>{}(key) | 1;  // 0 marks an empty slot
  std::lock_guard lock(mutex_);
  size_t& slot = seen_[hash % kSeenSlots];
  if (slot == hash) return true;
  slot = hash;
  return false;
}

void PlanCache::store(std::string key, PyObject* result) {
  if (key.size() > kMaxKeyBytes || !seen_before(key)) return;
  PyObject* kept = fresh_containers(result);
  if (!kept) {
    PyErr_Clear();  // the caller's result stands; it is only not cached
    return;
  }
  PyObject* evicted = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (by_key_.count(key)) {
      evicted = kept;  // another thread stored it meanwhile
    } else {
      entries_.emplace_front(std::move(key), kept);
      by_key_.emplace(entries_.front().first, entries_.begin());
      if (entries_.size() > kCapacity) {
        by_key_.erase(entries_.back().first);
        evicted = entries_.back().second;
        entries_.pop_back();
      }
    }
  }
  Py_XDECREF(evicted);
}

void PlanCache::clear() {
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    seen_.fill(0);
    by_key_.clear();
    dropped.swap(entries_);
  }
  for (Entry& e : dropped) Py_DECREF(e.second);
}

}  // namespace quorvel::py
