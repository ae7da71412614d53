// Host values that convert to core values without running Python code and
// without error, copied straight from object to object: what a round trip
// through core values would give, without building the core values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <vector>

namespace quorvel::py {

// Deeper values take the general conversion, which reports depth errors.
inline constexpr int kPlainDepth = 200;

// True when `obj` holds only exact None, bool, int, float, str, list, tuple
// and dict with str keys, all of which py_to_json converts without error,
// nested no deeper than a few hundred levels. Never leaves an error set.
bool is_plain(PyObject* obj);

// The UTF-8 text of a str key of a plain dict (encodable, so never failing).
std::string_view key_text(PyObject* str);

// Copies of plain values equal to json_to_py(py_to_json(obj)): containers
// are new, immutable members are shared. The caller holds the depth guard
// of a dict it builds with dict_with, as json_to_py does per container.
class PlainCopier {
 public:
  struct Extra {
    std::string_view name;
    PyObject* key;
    PyObject* value;
  };

  PlainCopier() = default;
  PlainCopier(const PlainCopier&) = delete;
  PlainCopier& operator=(const PlainCopier&) = delete;
  ~PlainCopier();

  // A new reference, or null with a Python exception set (with `strict`,
  // null without one for what is not plain).
  PyObject* copy(PyObject* obj);
  // copy() of a plain dict whose keys are already in name order (one made
  // by this copier): the interpreter's copy, with containers copied in turn.
  PyObject* copy_ordered_dict(PyObject* dict);
  // copy() of a value this copier made (tuples already lists, dicts already
  // in name order, scalars already as conversion gives them): the
  // interpreter's copies, level by level.
  PyObject* copy_own(PyObject* obj);
  // copy(dict) when that copy has no container inside, else null (no error
  // set): such a copy may be made ahead and placed at any depth.
  PyObject* flat_dict_copy(PyObject* dict);
  // A copy of the plain dict with `extra` set on it; `extra` is ascending by
  // name and replaces members of the same name. Borrows the extras' objects.
  PyObject* dict_with(PyObject* dict, const std::vector<Extra>& extra);

  int depth = 0;
  // Refuses, instead of trusting, what is not plain: copy() then gives null
  // without an error set for it (the caller converts it the general way).
  bool strict = false;

 private:
  struct Entry {
    std::string_view text;
    PyObject* key;
    PyObject* value;
  };
  // The key order of one kind of dict: documents of one result set share
  // their key objects, in the same order, so sorting them once serves all.
  struct Layout {
    std::vector<PyObject*> keys;  // in the dict's order, strong references
    std::vector<std::string_view> texts;
    std::vector<uint32_t> order;  // positions in ascending byte order of the keys
    bool in_order = true;  // (as the empty layout every slot starts with is)
    bool plain_keys = true;   // every key an exact str that encodes
    mutable PyObject* sorted = nullptr;  // the keys in name order, values None
  };

  // The dict's members in ascending byte order of their keys, and the
  // layout of its keys (whether that is the dict's own order, whether they
  // are plain).
  const Layout& sorted_entries(PyObject* dict, std::vector<Entry>& out);
  // A new dict of `entries` merged with `extra` (both in name order), the
  // entries' values copied.
  PyObject* build_dict(const std::vector<Entry>& entries, const std::vector<Extra>& extra);
  const Layout& layout_of(const std::vector<Entry>& members);
  // The layout of a dict's keys; its members stay in members_ (dict order)
  // until the next call.
  const Layout& layout_of_dict(PyObject* dict);
  // members_ in ascending byte order of their keys.
  void sorted_members(const Layout& layout, std::vector<Entry>& out) const;
  bool copies_by_interpreter(PyObject* dict);
  PyObject* copy_dict(PyObject* dict);
  // copy_dict() of the dict whose members layout_of_dict() just listed.
  PyObject* copy_reordered(const Layout& layout);
  PyObject* copy_list(PyObject* seq);
  std::vector<Entry> lease();
  void give_back(std::vector<Entry>&& entries);

  std::vector<Entry> members_;  // sorted_entries' scratch, in dict order
  std::vector<std::vector<Entry>> spare_;
  static constexpr size_t kLayouts = 4;
  Layout layouts_[kLayouts];
  size_t next_layout_ = 0;
};

// A new empty dict with room for `size` members, so filling it never grows
// its table.
inline PyObject* presized_dict(Py_ssize_t size) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(size);
#else
  (void)size;
  return PyDict_New();
#endif
}

}  // namespace quorvel::py
