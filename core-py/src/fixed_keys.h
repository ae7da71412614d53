// The dicts whose member names never vary (FixedKeys): how each is built.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::py {

using Members = std::initializer_list<std::pair<std::string_view, PyObject*>>;

// One set of names, kept by a thread (or by one build) for its dicts. Needs
// the GIL held.
class FixedKeySet {
 public:
  FixedKeySet() = default;
  FixedKeySet(const FixedKeySet&) = delete;
  FixedKeySet& operator=(const FixedKeySet&) = delete;
  ~FixedKeySet();

  // The names are made on first use, from the members of the first dict.
  // False with a Python exception set: when they cannot be made, or when
  // `members` has another number of names than those made. (A set is always
  // given the same names: only debug builds compare them.)
  bool ready_for(Members members);
  // A new dict of `members` under the set's names, in their order. Takes
  // over the values, none of which is null. Null with a Python exception set.
  PyObject* dict_of(Members members);

 private:
  PyObject* template_for(uint32_t constants);

  std::vector<PyObject*> names_;
  // Dicts of every name, by which members they hold as None, True or False
  // (two bits each); the other members hold None until a copy sets them.
  std::vector<std::pair<uint32_t, PyObject*>> templates_;
};

}  // namespace quorvel::py
