/*
 * Decides whether a host value is plain, and copies plain values into the form conversion would
 * give without building core values. The check accepts exact None, bool, float, int, str, list,
 * tuple and dicts with str keys, nested below kPlainDepth. It rejects ints beyond a double's range
 * and strs that fail to encode. PlainCopier turns tuples into lists, ints past 64 bits into floats
 * and non-finite floats into None. It rebuilds dicts with their keys in byte order, caching each
 * key order in one of four recycled layout slots. layout_of_dict fills members_, which
 * copy_reordered and sorted_members read, so they must run before another dict is laid out.
 */
#include "plain.h"

#include <algorithm>
#include <cmath>

#include "convert.h"
#include "depth_guard.h"

namespace quorvel::py {

namespace {

// Conversion encodes every str; one with lone surrogates fails there.
bool encodes(PyObject* str) {
  // ASCII strs always have UTF-8 text; otherwise the call fails, for example on a lone surrogate,
  // and the cleared error leaves callers with false and no exception set.
  if (PyUnicode_IS_ASCII(str) || PyUnicode_AsUTF8AndSize(str, nullptr)) return true;
  PyErr_Clear();
  return false;
}

// Same keeps the int object, Double holds it as a float, Error means it exceeds even a double.
enum class IntForm { Same, Double, Error };

// An int of one internal digit (30 bits) needs no range check: the usual
// id, count or flag is read once instead of three times.
bool is_small_int(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj));
#else
  // Py_SIZE of an int is its signed digit count, so -1 to 1 means at most one digit.
  return Py_SIZE(obj) >= -1 && Py_SIZE(obj) <= 1;
#endif
}

// How conversion holds an int: as itself within 64 bits, else as a double.
IntForm int_form(PyObject* obj) {
  if (is_small_int(obj)) return IntForm::Same;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) return IntForm::Same;
  // A positive overflow may still fit unsigned 64 bits: 2**64-1 stays Same, while 2**64 falls
  // through to Double.
  if (overflow > 0) {
    PyLong_AsUnsignedLongLong(obj);
    if (!PyErr_Occurred()) return IntForm::Same;
    PyErr_Clear();
  }
  // -1.0 is also a valid result, so only a set OverflowError marks Error; negative overflow skips
  // the unsigned check, so -2**63-1 becomes Double.
  if (PyLong_AsDouble(obj) == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return IntForm::Error;
  }
  return IntForm::Double;
}

bool plain(PyObject* obj, int depth) {
  // Non-finite floats count as plain because copy turns them into None without error.
  if (obj == Py_None || PyBool_Check(obj) || PyFloat_CheckExact(obj)) return true;
  if (PyLong_CheckExact(obj)) return int_form(obj) != IntForm::Error;
  if (PyUnicode_CheckExact(obj)) return encodes(obj);
  // Scalars are checked before depth, so only containers count: a container at depth kPlainDepth
  // is refused even when empty.
  if (depth >= kPlainDepth) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
      PyObject* item = PyList_CheckExact(obj) ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      if (!plain(item, depth + 1)) return false;
    }
    return true;
  }
  // Subclasses of these types fail the exact checks and are not plain.
  if (!PyDict_CheckExact(obj)) return false;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || !encodes(key) || !plain(value, depth + 1)) return false;
  return true;
}

// A scalar whose conversion gives back an equal object.
bool copies_as_itself(PyObject* v) {
  if (v == Py_None || PyBool_Check(v)) return true;
  if (PyUnicode_CheckExact(v)) return encodes(v);
  // inf and NaN convert to None, not to themselves.
  if (PyFloat_CheckExact(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
  return PyLong_CheckExact(v) && int_form(v) == IntForm::Same;
}

}  // namespace

bool is_plain(PyObject* obj) { return plain(obj, 0); }

std::string_view key_text(PyObject* str) {
  Py_ssize_t size = 0;
  // The view points into the str's cached UTF-8 buffer and stays valid while the str lives.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  return std::string_view(data, static_cast<size_t>(size));
}

PyObject* PlainCopier::copy(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {
    IntForm form = int_form(obj);
    if (form == IntForm::Double) return PyFloat_FromDouble(PyLong_AsDouble(obj));
    // With strict, an out-of-range int gives null without an exception; without strict it is
    // trusted and shared.
    return form == IntForm::Error && strict ? nullptr : Py_NewRef(obj);
  }
  if (PyFloat_CheckExact(obj)) return Py_NewRef(std::isfinite(PyFloat_AS_DOUBLE(obj)) ? obj : Py_None);
  bool is_list = PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
  // Strict mode shares only scalars that convert to themselves and returns null with no error for
  // anything else.
  if (!is_list && !PyDict_CheckExact(obj)) return !strict || copies_as_itself(obj) ? Py_NewRef(obj) : nullptr;
  // Strict mode refuses containers at is_plain's depth bound without setting an error, so the
  // caller can fall back.
  if (strict && depth >= kPlainDepth) return nullptr;
  DepthGuard guard(depth, kToPyWhere);
  if (!guard.ok()) return nullptr;
  return is_list ? copy_list(obj) : copy_dict(obj);
}

// Dicts of one layout take their keys in name order from one template: the
// interpreter's copy of it, then each value set in place (in any order: the
// keys are all there), costs less than inserting every key anew.
PyObject* PlainCopier::copy_reordered(const Layout& layout) {
  // The first dict of a layout builds a None-valued template in name order; later dicts of the
  // same keys reuse it until the slot is recycled.
  if (!layout.sorted) {
    static const std::vector<Extra> kNone;
    std::vector<Entry> placeholders;
    sorted_members(layout, placeholders);
    for (Entry& e : placeholders) e.value = Py_None;
    layout.sorted = build_dict(placeholders, kNone);
    if (!layout.sorted) return nullptr;
  }
  PyObject* out = PyDict_Copy(layout.sorted);
  // Copying a member reuses members_: they are walked in a copy of it.
  std::vector<Entry> members = lease();
  members.assign(members_.begin(), members_.end());
  for (auto e = members.begin(); out && e != members.end(); ++e) {
    PyObject* value = copy(e->value);
    // Any failure drops the partial dict, and the null out ends the loop.
    if (!value || PyDict_SetItem(out, e->key, value) != 0) Py_CLEAR(out);
    Py_XDECREF(value);
  }
  give_back(std::move(members));
  return out;
}

PyObject* PlainCopier::copy_own(PyObject* obj) {
  bool is_list = PyList_CheckExact(obj);
  // Tuples are not expected here because the copier's own output holds only lists, so every other
  // value is shared.
  if (!is_list && !PyDict_CheckExact(obj)) return Py_NewRef(obj);
  DepthGuard guard(depth, kToPyWhere);
  if (!guard.ok()) return nullptr;
  if (is_list)
    return new_list(static_cast<size_t>(PyList_GET_SIZE(obj)),
                    [&](size_t i) { return copy_own(PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(i))); });
  PyObject* out = PyDict_Copy(obj);
  // Values are replaced in place, which leaves the walk's positions valid.
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (out && PyDict_Next(out, &pos, &key, &value)) {
    // Scalars stay shared; only nested containers get fresh copies.
    if (!PyList_CheckExact(value) && !PyDict_CheckExact(value)) continue;
    PyObject* copied = copy_own(value);
    if (!copied || PyDict_SetItem(out, key, copied) != 0) Py_CLEAR(out);
    Py_XDECREF(copied);
  }
  return out;
}

PyObject* PlainCopier::copy_list(PyObject* seq) {
  // Lists and tuples both become lists.
  bool is_list = PyList_CheckExact(seq);
  return new_list(static_cast<size_t>(Py_SIZE(seq)), [&](size_t i) {
    auto at = static_cast<Py_ssize_t>(i);
    return copy(is_list ? PyList_GET_ITEM(seq, at) : PyTuple_GET_ITEM(seq, at));
  });
}

// The usual document already has its keys in order and only scalars: the
// interpreter's own copy then gives the very dict conversion would build.
bool PlainCopier::copies_by_interpreter(PyObject* dict) {
  bool same = true, first = true;
  std::string_view previous;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (same && PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view text = key_text(key);
    // Keys must be strictly ascending by byte, so ("a","b") passes and ("b","a") fails; an empty
    // dict passes.
    same = (first || previous < text) && copies_as_itself(value);
    previous = text;
    first = false;
  }
  return same;
}

PyObject* PlainCopier::flat_dict_copy(PyObject* dict) {
  // Null without an error when any value is a container or changes in conversion, or when keys are
  // out of order.
  return PyDict_CheckExact(dict) && copies_by_interpreter(dict) ? PyDict_Copy(dict) : nullptr;
}

PyObject* PlainCopier::copy_dict(PyObject* dict) {
  // members_ now holds this dict's members, which copy_reordered reads through sorted_members.
  const Layout& layout = layout_of_dict(dict);
  if (!layout.plain_keys) {
    // A trusting copy is only given dicts known to be plain: fail loudly.
    if (!strict && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "dict keys must be str");
    return nullptr;
  }
  // When the dict's order is already byte order, the interpreter's copy keeps it.
  if (layout.in_order) return copy_ordered_dict(dict);
  return copy_reordered(layout);
}

PyObject* PlainCopier::copy_ordered_dict(PyObject* dict) {
  PyObject* out = PyDict_Copy(dict);
  if (!out) return nullptr;
  // Values are replaced in place, which leaves the walk's positions valid.
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(out, &pos, &key, &value)) {
    // Only values that change in conversion are replaced.
    if (copies_as_itself(value)) continue;
    PyObject* copied = copy(value);
    int status = copied ? PyDict_SetItem(out, key, copied) : -1;
    Py_XDECREF(copied);
    if (status != 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PlainCopier::~PlainCopier() {
  for (Layout& l : layouts_) Py_XDECREF(l.sorted);
  for (Layout& l : layouts_)
    for (PyObject* key : l.keys) Py_DECREF(key);
}

std::vector<PlainCopier::Entry> PlainCopier::lease() {
  if (spare_.empty()) return {};
  std::vector<Entry> entries = std::move(spare_.back());
  spare_.pop_back();
  return entries;
}

void PlainCopier::give_back(std::vector<Entry>&& entries) { spare_.push_back(std::move(entries)); }

const PlainCopier::Layout& PlainCopier::layout_of(const std::vector<Entry>& members) {
  auto same_keys = [&](const Layout& l) {
    // Keys are compared by identity, so equal strs that are distinct objects lay out anew.
    return l.keys.size() == members.size() &&
           std::equal(l.keys.begin(), l.keys.end(), members.begin(), [](PyObject* k, const Entry& e) { return k == e.key; });
  };
  for (const Layout& l : layouts_)
    if (same_keys(l)) return l;
  // A fifth distinct layout overwrites slot 0, whose references are released first. An empty dict
  // matches any unused slot, whose defaults suit it.
  Layout& l = layouts_[next_layout_++ % kLayouts];
  for (PyObject* key : l.keys) Py_DECREF(key);
  Py_CLEAR(l.sorted);
  l.keys.clear();
  l.texts.clear();
  l.order.clear();
  l.plain_keys = true;
  for (const Entry& e : members) {
    bool plain_key = PyUnicode_CheckExact(e.key) && encodes(e.key);
    l.plain_keys = l.plain_keys && plain_key;
    l.keys.push_back(Py_NewRef(e.key));
    // A non-plain key gets empty text; plain_keys is false then, so the order is never used.
    l.texts.push_back(plain_key ? key_text(e.key) : std::string_view());
    l.order.push_back(static_cast<uint32_t>(l.order.size()));
  }
  // Keys ("b","a","c") give order [1,0,2], which is not the identity, so in_order is false.
  std::sort(l.order.begin(), l.order.end(), [&](uint32_t a, uint32_t b) { return l.texts[a] < l.texts[b]; });
  l.in_order = std::is_sorted(l.order.begin(), l.order.end());
  return l;
}

const PlainCopier::Layout& PlainCopier::layout_of_dict(PyObject* dict) {
  members_.clear();
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) members_.push_back(Entry{{}, key, value});
  return layout_of(members_);
}

void PlainCopier::sorted_members(const Layout& layout, std::vector<Entry>& out) const {
  out.clear();
  out.reserve(members_.size());
  for (uint32_t i : layout.order) out.push_back(Entry{layout.texts[i], members_[i].key, members_[i].value});
}

const PlainCopier::Layout& PlainCopier::sorted_entries(PyObject* dict, std::vector<Entry>& out) {
  const Layout& layout = layout_of_dict(dict);
  sorted_members(layout, out);
  return layout;
}

PyObject* PlainCopier::dict_with(PyObject* dict, const std::vector<Extra>& extra) {
  std::vector<Entry> entries = lease();
  sorted_entries(dict, entries);
  PyObject* out = build_dict(entries, extra);
  give_back(std::move(entries));
  return out;
}

PyObject* PlainCopier::build_dict(const std::vector<Entry>& entries, const std::vector<Extra>& extra) {
  // The count may overstate the result when extras replace entries.
  PyObject* out = presized_dict(static_cast<Py_ssize_t>(entries.size() + extra.size()));
  auto e = entries.begin();
  auto x = extra.begin();
  while (out && (e != entries.end() || x != extra.end())) {
    // For equal names the extra wins and the entry is skipped: entries a,c with extras b,c give
    // a,b and the extra c.
    bool take_extra = e == entries.end() || (x != extra.end() && x->name <= e->text);
    int status;
    if (take_extra) {
      if (e != entries.end() && x->name == e->text) ++e;  // replaced
      // Extras are set as given; only entry values are copied.
      status = PyDict_SetItem(out, x->key, x->value);
      ++x;
    } else {
      PyObject* value = copy(e->value);
      status = value ? PyDict_SetItem(out, e->key, value) : -1;
      Py_XDECREF(value);
      ++e;
    }
    if (status != 0) Py_CLEAR(out);
  }
  return out;
}

}  // namespace quorvel::py
