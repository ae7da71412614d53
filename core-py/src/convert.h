// Conversion between Python objects and core values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gc_pause.h"
#include "json/value.h"

namespace quorvel::py {

// Name of the value model, as it appears in conversion errors.
inline constexpr const char* kJsonLibrary = "quorvel_json";

class KeyWriter;

// Converts `obj` into `out`. Returns false with a Python exception set; `out`
// is then unspecified and must not reach the core.
bool py_to_json(PyObject* obj, Value& out);
// As py_to_json, writing the cache key part of `out` (as write_key_value
// would) in the same walk.
bool py_to_json(PyObject* obj, Value& out, KeyWriter& key);
// A new reference, or null with a Python exception set.
PyObject* json_to_py(const Value& v);
// A new str of UTF-8 `text`, invalid bytes replaced by U+FFFD; null with a
// Python exception set.
PyObject* text_to_py(std::string_view text);
// As json_to_py, for a value the caller gives up (freed as soon as converted).
PyObject* to_py(Value&& v);

struct BuildState;

// Dicts whose member names never vary, built by the dozen for each
// translation (see fixed_keys.h): each set's names are made into strs once
// per thread (beside the key cache), so building such a dict looks no name
// up, and one whose members are partly None, True or False starts as a copy
// of a template already holding those.
enum class FixedKeys : unsigned char { kRowColumn, kRowShape, kStatement, kTranslation };
inline constexpr size_t kFixedKeySets = 4;

// Builds one result out of parts: everything it makes shares one key cache,
// and the cyclic collector rests meanwhile (see json_to_py). Needs the GIL
// held throughout. Every method gives a new reference, or null with a
// Python exception set.
class PyBuilder {
 public:
  PyBuilder();
  ~PyBuilder();
  PyBuilder(const PyBuilder&) = delete;
  PyBuilder& operator=(const PyBuilder&) = delete;

  // As json_to_py.
  PyObject* value(const Value& v);
  // A member name or other text that repeats across the result.
  PyObject* name(std::string_view text);
  // Any text: short ones are shared as names are.
  PyObject* text(std::string_view text);
  // A new dict of the members in the order given (the caller gives them in
  // name order), always the same names for one `set`. Takes over the values,
  // which may be null after a failure: then the dict is not made.
  PyObject* dict_of(FixedKeys set, std::initializer_list<std::pair<std::string_view, PyObject*>> members);
  // The nesting depth, for the DepthGuard of a walk that builds through it.
  int& depth();

 private:
  GcPause gc_pause_;
  std::unique_ptr<BuildState> state_;
};

// While one lives, every conversion to Python on this thread holds the
// thread's key cache without checking again that the table last found is
// still this thread state's: for a call that converts document after
// document (one per callback). Needs the GIL held throughout.
class KeyCacheScope {
 public:
  KeyCacheScope();
  ~KeyCacheScope();
  KeyCacheScope(const KeyCacheScope&) = delete;
  KeyCacheScope& operator=(const KeyCacheScope&) = delete;

 private:
  void* held_;
};

// A new list of `size` items, item i made by `make(i)` (a new reference, or
// null with a Python error set, which fails the whole list).
template <class Make>
PyObject* new_list(size_t size, Make&& make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
  if (!list) return nullptr;
  for (size_t i = 0; i < size; ++i) {
    PyObject* item = make(i);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// An absent set of names gives null, a present one its names in byte order.
template <class Names>
Value sorted_set(const Names* names) {
  if (!names) return Value();
  std::vector<std::string> sorted(names->begin(), names->end());
  std::sort(sorted.begin(), sorted.end());
  Array out;
  out.reserve(sorted.size());
  for (std::string& n : sorted) out.emplace_back(std::move(n));
  return Value(std::move(out));
}

}  // namespace quorvel::py

namespace quorvel::py {

// A value argument: absent or None gives null.
inline bool value_arg(PyObject* arg, Value& out) {
  if (!arg || arg == Py_None) {
    out = Value();
    return true;
  }
  return py_to_json(arg, out);
}

}  // namespace quorvel::py
