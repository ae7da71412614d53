#include "fixed_keys.h"

#include <cassert>

#include "convert.h"
#include "plain.h"

namespace quorvel::py {

namespace {

// A template holds values of these kinds only: a member always so valued in
// one kind of dict (a flag, an absent part) then costs no insert at all.
uint32_t constant_code(PyObject* value) {
  if (value == Py_None) return 1;
  if (value == Py_True) return 2;
  if (value == Py_False) return 3;
  return 0;
}

// Two bits a member; longer sets are built without templates.
constexpr size_t kMaxTemplatedMembers = 16;
// Templates kept per set: each is one pattern of flags, so few ever occur.
constexpr size_t kMaxTemplates = 32;

uint32_t constants_of(Members members) {
  if (members.size() > kMaxTemplatedMembers) return 0;
  uint32_t constants = 0;
  unsigned shift = 0;
  for (const auto& m : members) {
    constants |= constant_code(m.second) << shift;
    shift += 2;
  }
  return constants;
}

[[maybe_unused]] bool same_names(const std::vector<PyObject*>& names, Members members) {
  size_t i = 0;
  for (const auto& m : members) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(names[i++], &size);
    if (!text || std::string_view(text, static_cast<size_t>(size)) != m.first) return false;
  }
  return true;
}

PyObject* constant_of(uint32_t code) { return code == 2 ? Py_True : code == 3 ? Py_False : Py_None; }

}  // namespace

FixedKeySet::~FixedKeySet() {
  for (auto& t : templates_) Py_DECREF(t.second);
  for (PyObject* name : names_) Py_DECREF(name);
}

bool FixedKeySet::ready_for(Members members) {
  if (names_.empty()) {
    std::vector<PyObject*> made;
    made.reserve(members.size());
    for (const auto& m : members) {
      PyObject* name = text_to_py(m.first);
      if (!name) {
        for (PyObject* n : made) Py_DECREF(n);
        return false;
      }
      // Interned, a host reading the member by a literal name finds it by identity.
      PyUnicode_InternInPlace(&name);
      made.push_back(name);
    }
    names_ = std::move(made);
  }
  if (names_.size() == members.size()) {
    assert(same_names(names_, members));
    return true;
  }
  PyErr_SetString(PyExc_SystemError, "a fixed key set was given other names");
  return false;
}

// The template for `constants`, made on first use (borrowed); null with no
// error set when no more are kept, or with one set when it cannot be made.
PyObject* FixedKeySet::template_for(uint32_t constants) {
  for (const auto& t : templates_)
    if (t.first == constants) return t.second;
  if (templates_.size() == kMaxTemplates) return nullptr;
  templates_.reserve(kMaxTemplates);  // so that keeping one never throws
  // Presized as a dict built directly is: a copy keeps the kind of key table
  // it is copied from, and the plan cache's copies measured cheaper with this one.
  PyObject* dict = presized_dict(static_cast<Py_ssize_t>(names_.size()));
  for (size_t i = 0; dict && i < names_.size(); ++i)
    if (PyDict_SetItem(dict, names_[i], constant_of((constants >> (2 * i)) & 3)) != 0) Py_CLEAR(dict);
  if (dict) templates_.emplace_back(constants, dict);
  return dict;
}

// Copying a template clones its key table in one go and leaves only the
// other members to set; a dict with none of those values is built directly,
// as a copy would then cost more than it saves (setting a member present in
// the copy costs what inserting it does).
PyObject* FixedKeySet::dict_of(Members members) {
  const uint32_t constants = constants_of(members);
  PyObject* base = constants ? template_for(constants) : nullptr;
  bool failed = !base && constants && PyErr_Occurred();
  PyObject* dict = failed ? nullptr : base ? PyDict_Copy(base) : presized_dict(static_cast<Py_ssize_t>(members.size()));
  size_t i = 0;
  for (const auto& m : members) {
    bool in_copy = base && ((constants >> (2 * i)) & 3) != 0;
    if (dict && !in_copy && PyDict_SetItem(dict, names_[i], m.second) != 0) Py_CLEAR(dict);
    Py_DECREF(m.second);
    ++i;
  }
  return dict;
}

}  // namespace quorvel::py
