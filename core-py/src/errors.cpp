#include "errors.h"

namespace quorvel::py {

PyObject* raise_core_error(const CoreError& error) {
  const std::string& m = error.message();
  PyObject* text = PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace");
  if (text) {
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

}  // namespace quorvel::py
