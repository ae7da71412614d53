#include "convert.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache_key.h"
#include "depth_guard.h"
#include "fixed_keys.h"
#include "gc_pause.h"
#include "plain.h"

namespace quorvel::py {

namespace {


bool is_ascii(const char* data, size_t size) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    bits |= word;
  }
  for (; i < size; ++i) bits |= static_cast<unsigned char>(data[i]);
  return (bits & 0x8080808080808080ull) == 0;
}

// The UTF-8 text of a str, owned by the str. ASCII ones (nearly all) are
// read in place; any other is encoded once and kept by the str.
bool text_of(PyObject* str, std::string_view& out) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)), static_cast<size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool int_to_json(PyObject* obj, Value& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = Value(v);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!PyErr_Occurred()) {
      out = Value(u);
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, (std::string("整数超出 ") + kJsonLibrary + " 可表示范围").c_str());
    return false;
  }
  out = Value(d);
  return true;
}

// One conversion to core values: its nesting depth, the stack it started
// with, which every container checks, and the cache key written in the same
// walk, if one is wanted. A container whose key part cannot be written as it
// is read (names out of order, a member count other than the header's, an
// unknown size) stops the writing: `key` becomes null, `key_stale` is set,
// and the whole key is written once from the finished value. Rewriting each
// such container's part in place would cost the square of the depth.
struct ToJson {
  int depth = 0;
  StackGauge stack;
  KeyWriter* key = nullptr;
  bool key_stale = false;

  void stop_key() {
    key = nullptr;
    key_stale = true;
  }
};

bool convert(PyObject* obj, Value& out, ToJson& walk);

}  // namespace

PyObject* text_to_py(std::string_view text) {
  // Most texts are ASCII: copying them into a new str skips the decoder's
  // general path. Anything else decodes with invalid bytes replaced.
  if (is_ascii(text.data(), text.size())) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (str && !text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
    return str;
  }
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

namespace {

// Makes the null value `out` hold what `args` make, built in place: an
// assignment would build and destroy a temporary value, per string and
// container converted.
template <class... Args>
Value& emplace(Value& out, Args&&... args) {
  std::destroy_at(&out);  // null: nothing to free
  return *new (&out) Value(std::forward<Args>(args)...);
}

// Containers are built in place, in the value they become: each member and
// element starts null in its parent and is converted there.
bool list_to_json(PyObject* obj, Value& out, ToJson& walk) {
  Array& arr = emplace(out, Array()).as_array();
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    bool is_list = PyList_CheckExact(obj);
    const Py_ssize_t size = Py_SIZE(obj);
    arr.reserve(static_cast<size_t>(size));
    if (walk.key) walk.key->tagged_size('[', static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      Py_INCREF(item);
      bool good = convert(item, arr.emplace_back(), walk);
      Py_DECREF(item);
      if (!good) return false;
      // Converting an element may run Python code (str() of a dict key) that
      // resizes the list: reading on would skip, repeat or overrun elements.
      if (Py_SIZE(obj) != size) {
        PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
        return false;
      }
    }
    return true;
  }
  // Its size is known at the end only: the key is written from the value.
  walk.stop_key();
  PyObject* it = PyObject_GetIter(obj);
  if (!it) return false;
  while (PyObject* item = PyIter_Next(it)) {
    bool good = convert(item, arr.emplace_back(), walk);
    Py_DECREF(item);
    if (!good) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  return !PyErr_Occurred();
}

// Appends a null member named by `key` (str() of it unless a str) and gives
// its value; null with a Python exception set. Clears `in_order` unless the
// name sorts after every present one.
Value* append_member(PyObject* key, Object& o, bool& in_order, ToJson& walk) {
  PyObject* text = PyUnicode_Check(key) ? key : PyObject_Str(key);
  if (!text) return nullptr;
  std::string_view name;
  Value* slot = nullptr;
  if (text_of(text, name)) {
    in_order = in_order && (o.empty() || std::string_view(std::prev(o.end())->first) < name);
    o.push_back_sorted(name, nullptr);
    if (walk.key) walk.key->text(name);
    slot = &std::prev(o.end())->second;
  }
  if (text != key) Py_DECREF(text);
  return slot;
}

// The dicts a host passes are mostly ones this module made, their keys
// already in name order: members are appended as they come, and sorted once
// at the end only when a name came out of order (or twice, from str() of
// two keys), exactly as Object::from_entries orders and marks them.
bool dict_to_json(PyObject* obj, Value& out, ToJson& walk) {
  Object& o = emplace(out, Object()).as_object();
  const Py_ssize_t size = PyDict_GET_SIZE(obj);
  o.reserve(static_cast<size_t>(size));
  if (walk.key) walk.key->tagged_size('{', static_cast<size_t>(size));
  bool in_order = true;
  Py_ssize_t read = 0;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // Keep both alive: str() of a key may run code that mutates the dict.
    Py_INCREF(key);
    Py_INCREF(value);
    Value* slot = append_member(key, o, in_order, walk);
    // The key is written again from the sorted value: writing the rest now is wasted.
    if (!in_order && walk.key) walk.stop_key();
    bool good = slot && convert(value, *slot, walk);
    Py_DECREF(key);
    Py_DECREF(value);
    if (!good) return false;
    ++read;
    if (PyDict_GET_SIZE(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  // str() of a key may have deleted a member already read and added one the
  // walk then reads: the size holds, the count read and the header differ.
  if (read != size) walk.stop_key();
  if (!in_order) {
    std::vector<Object::Member> entries(std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
    o = Object::from_entries(std::move(entries));
    // Its key part follows the sorted members and marks the reordering.
    walk.stop_key();
  }
  return true;
}

// Converts `obj` into `out`, a null value.
bool convert(PyObject* obj, Value& out, ToJson& walk) {
  if (obj == Py_None) {
    if (walk.key) walk.key->tag('n');
    return true;
  }
  if (PyBool_Check(obj)) {
    emplace(out, obj == Py_True);
    if (walk.key) walk.key->tag(obj == Py_True ? 't' : 'f');
    return true;
  }
  // Texts and containers before floats: the float test of anything else is
  // a walk of its type's bases, and these are the commonest values. No type
  // is two of them (their layouts conflict), so the order decides nothing.
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!text_of(obj, text)) return false;
    emplace(out, text);
    if (walk.key) walk.key->tagged_text('s', text);
    return true;
  }
  bool is_seq = PyList_Check(obj) || PyTuple_Check(obj);
  bool is_dict = !is_seq && PyDict_Check(obj);
  if (!is_seq && !is_dict) {
    if (PyLong_Check(obj)) {
      if (!int_to_json(obj, out)) return false;
      if (walk.key) write_key_value(out, *walk.key);
      return true;
    }
    if (PyFloat_Check(obj)) {
      double d = PyFloat_AS_DOUBLE(obj);
      out = std::isfinite(d) ? Value(d) : Value();
      if (walk.key) write_key_value(out, *walk.key);
      return true;
    }
    PyErr_SetString(PyExc_TypeError, "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）");
    return false;
  }
  DepthGuard guard(walk.depth, kToJsonWhere, walk.stack);
  if (!guard.ok()) return false;
  return is_seq ? list_to_json(obj, out, walk) : dict_to_json(obj, out, walk);
}

// Documents and results repeat their keys, so a small direct-mapped cache
// turns each distinct key text into one Python str, and the str's cached
// hash spares every dict a rehash. Results of the same kind repeat their keys
// from call to call too, so the slots outlive a conversion: each thread state
// keeps its own table (in its thread-state dict, so the table belongs to one
// interpreter and one thread, and is freed with the thread state, when its
// strs may still be released). Only short texts are kept, which bounds what a
// table holds. Conversions on one thread find the table once: the outermost
// one (or a KeyCacheScope around many) holds it for the nested ones.
class KeyCache {
 public:
  KeyCache() : table_(hold(counted_)) {}
  ~KeyCache() {
    if (counted_) let_go();
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // The key set `set`, its names made from those of `members` on first use:
  // kept in the thread's table (so it belongs to one interpreter and is freed
  // with the thread state), or for this cache alone when there is none. Null
  // with a Python exception set.
  FixedKeySet* fixed(FixedKeys set, Members members) {
    FixedKeySet* all = table_ ? table_->fixed : own_fixed();
    if (!all) return nullptr;
    FixedKeySet& keys = all[static_cast<size_t>(set)];
    return keys.ready_for(members) ? &keys : nullptr;
  }

  // A new reference, or null with a Python exception set.
  PyObject* get(std::string_view text) {
    if (!table_ || text.size() > kMaxBytes) return decode(text);
    Slot& slot = table_->slots[slot_of(text)];
    if (slot.key && slot.holds(text)) {
      Py_INCREF(slot.key);
      return slot.key;
    }
    PyObject* key = decode(text);
    if (!key) return nullptr;
    Py_XDECREF(slot.key);
    slot.key = key;
    // An ASCII str holds its text as given; any other may differ from it
    // (replaced bytes), so its slot keeps the text it was decoded from.
    slot.ascii = PyUnicode_IS_COMPACT_ASCII(key);
    if (!slot.ascii) slot.text = text;
    Py_INCREF(key);
    return key;
  }

 private:
  static constexpr size_t kSlots = 512;
  // Longer texts are decoded every time: a table holds about 100 KB at most.
  static constexpr size_t kMaxBytes = 64;
  struct Slot {
    PyObject* key = nullptr;
    bool ascii = false;
    std::string text;  // set for non-ASCII keys only

    bool holds(std::string_view t) const {
      if (!ascii) return text == t;
      return static_cast<size_t>(PyUnicode_GET_LENGTH(key)) == t.size() &&
             std::memcmp(PyUnicode_DATA(key), t.data(), t.size()) == 0;
    }
  };
  struct Table {
    Slot slots[kSlots];
    FixedKeySet fixed[kFixedKeySets];
    // The thread state it belongs to.
    int64_t interpreter = -1;
    uint64_t thread_state = 0;
    ~Table() {
      for (Slot& slot : slots) Py_XDECREF(slot.key);
    }
  };
  // The table held on this thread, by how many caches, for which thread
  // state (a thread may enter another interpreter while one holds it).
  struct Held {
    Table* table = nullptr;
    PyThreadState* owner = nullptr;
    int holders = 0;
  };
  static constexpr const char* kCapsuleName = "quorvel_py.key_cache";

  static PyObject* decode(std::string_view text) { return text_to_py(text); }
  static Held& held() {
    thread_local Held h;
    return h;
  }
  static Table* hold(bool& counted) {
    Held& h = held();
    PyThreadState* state = PyThreadState_Get();
    counted = h.holders == 0 || h.owner == state;
    if (!counted) return table_of_thread_state();
    if (h.holders++ == 0) {
      h.table = table_of_thread_state();
      h.owner = state;
    }
    return h.table;
  }
  void let_go() {
    Held& h = held();
    if (--h.holders == 0) h.table = nullptr;
  }
  static void free_table(PyObject* capsule) {
    tables_freed().fetch_add(1);
    auto* table = static_cast<Table*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    // Code run later in the clearing (a finalizer) must not put a new table
    // in the thread state's dict: nothing would free that one.
    if (!table || table->thread_state == 0) {
      delete table;
      return;
    }
    Found& f = found();
    f.cleared_interpreter = table->interpreter;
    f.cleared_thread_state = table->thread_state;
    delete table;
  }
  // The table last found on this thread: the ids of the thread state and
  // interpreter it was found for (not reused while the runtime lives), and how many tables had
  // been freed by then. While all three match it is still that thread
  // state's table, alive: the look-up in its dict is spared to every
  // conversion after the first. (A thread state's table is freed when its
  // dict is cleared, while code may still run on it.)
  // Also the thread state whose table was last freed on this thread: its
  // dict is being cleared, and calls that come meanwhile get no table. (A
  // host that finalises Python and starts it again may meet these ids again:
  // that thread state then builds without a table, slower but never wrong.)
  struct Found {
    int64_t interpreter = -1;
    uint64_t thread_state = 0;
    uint64_t tables_freed = 0;
    Table* table = nullptr;
    int64_t cleared_interpreter = -1;
    uint64_t cleared_thread_state = 0;
  };
  static Found& found() {
    thread_local Found f;
    return f;
  }
  static std::atomic<uint64_t>& tables_freed() {
    static std::atomic<uint64_t> freed{0};
    return freed;
  }
  // The table of the current thread state, made on first use; null (no
  // caching) when there is none and none can be made. Leaves the error
  // state as it was.
  static Table* table_of_thread_state() {
    if (PyErr_Occurred()) return nullptr;
    PyThreadState* state = PyThreadState_Get();
    const int64_t interpreter = PyInterpreterState_GetID(PyThreadState_GetInterpreter(state));
    const uint64_t id = PyThreadState_GetID(state);
    const uint64_t freed = tables_freed().load();
    Found& f = found();
    if (f.table && f.interpreter == interpreter && f.thread_state == id && f.tables_freed == freed) return f.table;
    if (f.cleared_interpreter == interpreter && f.cleared_thread_state == id) return nullptr;
    Table* table = look_up_table(interpreter, id);
    f.interpreter = interpreter;
    f.thread_state = id;
    f.tables_freed = freed;
    f.table = table;
    return table;
  }
  static Table* look_up_table(int64_t interpreter, uint64_t thread_state) {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return nullptr;
    PyObject* name = PyUnicode_FromString(kCapsuleName);
    if (!name) {
      PyErr_Clear();
      return nullptr;
    }
    Table* table = nullptr;
    if (PyObject* found = PyDict_GetItemWithError(dict, name)) {
      table = static_cast<Table*>(PyCapsule_GetPointer(found, kCapsuleName));
    } else if (!PyErr_Occurred()) {
      table = new (std::nothrow) Table();
      PyObject* capsule = table ? PyCapsule_New(table, kCapsuleName, free_table) : nullptr;
      if (!capsule) {
        delete table;
        table = nullptr;
      } else if (PyDict_SetItem(dict, name, capsule) != 0) {
        table = nullptr;  // freed with the capsule, without ids: the live state is not marked cleared
      } else {
        table->interpreter = interpreter;
        table->thread_state = thread_state;
      }
      Py_XDECREF(capsule);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(name);
    return table;
  }
  static size_t slot_of(std::string_view t) {
    size_t h = t.size() * 0x9E3779B1u;
    if (!t.empty()) h ^= static_cast<unsigned char>(t.front()) * 131u + static_cast<unsigned char>(t.back()) * 7u;
    if (t.size() > 2) h += static_cast<unsigned char>(t[t.size() / 2]) * 31u;
    return (h ^ (h >> 9)) % kSlots;
  }

  FixedKeySet* own_fixed() {
    if (!own_fixed_) own_fixed_.reset(new (std::nothrow) FixedKeySet[kFixedKeySets]);
    if (!own_fixed_) PyErr_NoMemory();
    return own_fixed_.get();
  }

  bool counted_ = false;  // whether it counts among the holders of the thread's table
  Table* table_;
  std::unique_ptr<FixedKeySet[]> own_fixed_;  // without a table only
};

// Texts up to this many bytes are decoded through the key cache.
constexpr size_t kCachedValueBytes = 24;

}  // namespace

struct BuildState {
  int depth = 0;
  KeyCache keys;
  StackGauge stack;

  PyObject* text(std::string_view s) {
    // Short texts (names, path parts) repeat within a result: they share
    // the keys' cache. Long ones (statements) are seldom repeated.
    return s.size() <= kCachedValueBytes ? keys.get(s) : text_to_py(s);
  }
};

namespace {

PyObject* build(const Value& v, BuildState& st);

PyObject* build_list(const Array& a, BuildState& st) {
  return new_list(a.size(), [&](size_t i) { return build(a[i], st); });
}

PyObject* build_dict(const Object& o, BuildState& st) {
  PyObject* dict = presized_dict(static_cast<Py_ssize_t>(o.size()));
  if (!dict) return nullptr;
  for (const auto& [k, e] : o) {
    PyObject* key = st.keys.get(k);
    PyObject* item = key ? build(e, st) : nullptr;
    bool good = item && PyDict_SetItem(dict, key, item) == 0;
    Py_XDECREF(key);
    Py_XDECREF(item);
    if (!good) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* build(const Value& v, BuildState& st) {
  switch (v.kind()) {
    case Kind::Null: Py_RETURN_NONE;
    case Kind::Bool: return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case Kind::UInt: return PyLong_FromUnsignedLongLong(v.as_uint());
    case Kind::Int: return PyLong_FromLongLong(v.as_int());
    case Kind::Double: return PyFloat_FromDouble(v.as_double());
    case Kind::String: {
      return st.text(v.as_string());
    }
    case Kind::Array:
    case Kind::Object: {
      DepthGuard guard(st.depth, kToPyWhere, st.stack);
      if (!guard.ok()) return nullptr;
      return v.is_array() ? build_list(v.as_array(), st) : build_dict(v.as_object(), st);
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

bool py_to_json(PyObject* obj, Value& out) {
  out = Value();
  ToJson walk;
  return convert(obj, out, walk);
}

bool py_to_json(PyObject* obj, Value& out, KeyWriter& key) {
  out = Value();
  ToJson walk;
  walk.key = &key;
  const size_t key_at = key.mark();
  if (!convert(obj, out, walk)) return false;
  if (walk.key_stale) {
    key.rewind(key_at);
    write_key_value(out, key);
  }
#ifndef NDEBUG
  // The key written in the walk is the one write_key_value gives.
  std::string check;
  {
    KeyWriter whole(check, 64);
    write_key_value(out, whole);
  }
  assert(key.written_since(key_at) == check);
#endif
  return true;
}

PyObject* json_to_py(const Value& v) {
  // Building a large result allocates many containers; pausing the cyclic
  // collector meanwhile spares repeated full traversals of objects that
  // cannot form cycles yet.
  GcPause gc_pause;
  BuildState st;
  return build(v, st);
}

PyBuilder::PyBuilder() : state_(new BuildState()) {}
PyBuilder::~PyBuilder() = default;

PyObject* PyBuilder::value(const Value& v) { return build(v, *state_); }
PyObject* PyBuilder::name(std::string_view text) { return state_->keys.get(text); }
PyObject* PyBuilder::text(std::string_view text) { return state_->text(text); }
int& PyBuilder::depth() { return state_->depth; }

namespace {

// Releases the values of a dict that is not made.
PyObject* release(Members members) {
  for (const auto& m : members) Py_XDECREF(m.second);
  return nullptr;
}

}  // namespace

PyObject* PyBuilder::dict_of(FixedKeys set, Members members) {
  bool complete = true;
  for (const auto& m : members) complete = complete && m.second;
  FixedKeySet* keys = complete ? state_->keys.fixed(set, members) : nullptr;
  return keys ? keys->dict_of(members) : release(members);
}

KeyCacheScope::KeyCacheScope() : held_(new KeyCache()) {}
KeyCacheScope::~KeyCacheScope() { delete static_cast<KeyCache*>(held_); }

PyObject* to_py(Value&& v) {
  Value owned = std::move(v);
  return json_to_py(owned);
}

}  // namespace quorvel::py
