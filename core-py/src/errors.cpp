#include "errors.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "native_stack.h"

namespace quorvel::py {

PyObject* raise_core_error(const CoreError& error) {
  const std::string& m = error.message();
  PyObject* text = PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace");
  if (text) {
    bool stack = m.starts_with(kNativeStackMessage);
    PyErr_SetObject(stack ? PyExc_RecursionError : PyExc_RuntimeError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* raise_escaped_exception() {
  // An error the interpreter already holds (set before the throw) is replaced:
  // the exception is what stopped the call.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error: unknown C++ exception");
  }
  return nullptr;
}

}  // namespace quorvel::py
