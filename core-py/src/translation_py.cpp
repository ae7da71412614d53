/*
 * Builds the Python dict form of a translation directly from its statements. The work descends
 * from the translation to its statements, then to their row shapes, then to each shape's columns.
 * A column's sub-shape calls back into shape_to_py, so those two functions recurse into each
 * other. Every member value is made as a new reference and passed to PyBuilder::dict_of under a
 * fixed key set. Texts and values come from the same builder, which also carries the depth count
 * the shape guard checks.
 */
#include "translation_py.h"

#include <string>
#include <vector>

#include "depth_guard.h"

namespace quorvel::py {

namespace {

// Returns a new reference to the True or False singleton, so it is owned like every other member
// value built here.
PyObject* boolean(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* texts(const std::vector<std::string>& items, PyBuilder& b) {
  return new_list(items.size(), [&](size_t i) { return b.text(items[i]); });
}

// Declared ahead because shape_to_py and column_to_py call each other through nested sub-shapes.
PyObject* shape_to_py(const RowShape& shape, PyBuilder& b);

PyObject* column_to_py(const RowCol& c, PyBuilder& b) {
  // A column without a sub-shape gets None under "subShape"; the key is always present.
  PyObject* sub = c.sub_shape ? shape_to_py(*c.sub_shape, b) : Py_NewRef(Py_None);
  return b.dict_of(FixedKeys::kRowColumn, {
      {"alias", b.text(c.alias)},
      {"always", boolean(c.always)},
      {"bool", boolean(c.boolean)},
      {"isArray", boolean(c.is_array)},
      {"one", boolean(c.one)},
      {"ones", new_list(c.ones.size(), [&](size_t i) { return boolean(c.ones[i]); })},
      {"path", texts(c.path, b)},
      {"subShape", sub},
  });
}

PyObject* shape_to_py(const RowShape& shape, PyBuilder& b) {
  // Shapes nest as relations do; the guard keeps an unexpected depth from
  // exhausting the stack.
  DepthGuard guard(b.depth(), kToPyWhere);
  if (!guard.ok()) return nullptr;
  // A shape without a presence column writes the empty string under "present", not None.
  return b.dict_of(FixedKeys::kRowShape, {
      {"columns", new_list(shape.columns.size(), [&](size_t i) { return column_to_py(shape.columns[i], b); })},
      {"present", b.text(shape.present ? *shape.present : std::string())},
  });
}

PyObject* array_to_py(const Array& items, PyBuilder& b) {
  return new_list(items.size(), [&](size_t i) { return b.value(items[i]); });
}

PyObject* stmt_to_py(const SqlStmt& s, PyBuilder& b) {
  // A statement without a row shape gets None under "rowShape".
  PyObject* shape = s.row_shape ? shape_to_py(*s.row_shape, b) : Py_NewRef(Py_None);
  return b.dict_of(FixedKeys::kStatement, {
      {"isWrite", boolean(s.is_write)},
      {"params", array_to_py(s.params, b)},
      {"returning", texts(s.returning, b)},
      {"rowShape", shape},
      {"text", b.text(s.text)},
  });
}

}  // namespace

PyObject* translation_to_py(const Translation& t, Backend backend, PyBuilder& b) {
  // The backend's name is the one member not taken from the translation itself.
  return b.dict_of(FixedKeys::kTranslation, {
      {"backend", b.text(backend.name())},
      {"stmt", new_list(t.stmts.size(), [&](size_t i) { return stmt_to_py(t.stmts[i], b); })},
      {"unsupported", array_to_py(t.unsupported, b)},
      {"warnings", texts(t.warnings, b)},
  });
}

}  // namespace quorvel::py
