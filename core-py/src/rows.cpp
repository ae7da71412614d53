#include "rows.h"

#include <charconv>
#include <cmath>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_cache.h"
#include "convert.h"
#include "dialect/row_restore.h"
#include "errors.h"
#include "gc_pause.h"

namespace quorvel::py {

namespace {

// Whether converting the object and back gives an equal object, so the
// result may reuse the host's own.
bool is_own_conversion(PyObject* c) {
  if (c == Py_None || PyBool_Check(c)) return true;
  if (PyUnicode_CheckExact(c)) return PyUnicode_IS_ASCII(c);
  if (PyFloat_CheckExact(c)) return std::isfinite(PyFloat_AS_DOUBLE(c));
  if (!PyLong_CheckExact(c)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(c, &overflow);
  return overflow == 0;
}

// Strings and integers, the usual identities, are keyed straight from the
// object, exactly as identity_key keys their converted values. False when
// the object is of another kind (nothing appended, no error set) or on error.
bool fast_key_text(PyObject* c, std::string& out, bool& failed) {
  if (PyUnicode_CheckExact(c)) {
    Py_ssize_t size = 0;
    // An ASCII string's characters are its UTF-8 bytes, read in place.
    const char* data = PyUnicode_IS_COMPACT_ASCII(c) ? static_cast<const char*>(PyUnicode_DATA(c))
                                                     : PyUnicode_AsUTF8AndSize(c, &size);
    if (PyUnicode_IS_COMPACT_ASCII(c)) size = PyUnicode_GET_LENGTH(c);
    if (!data) {
      failed = true;
      return false;
    }
    (out += 's').append(data, static_cast<size_t>(size));
    return true;
  }
  if (PyLong_CheckExact(c)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
    if (overflow == 0) {
      char buf[24];
      (out += 'i').append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      return true;
    }
  }
  return false;
}

// The host's rows seen through the shape's columns. Identities and the
// columns of related documents are read from every row, so they are looked
// up in one pass while each row is at hand; the other columns are read from
// the first row of each document only and are looked up on first use. Every
// cell read is held by a strong reference, as are the rows: a key's __eq__
// may run code that changes them, and nothing read may go away under the
// restoration. The documents reuse these objects instead of rebuilding them.
class PyRows final : public RowSource {
 public:
  explicit PyRows(std::pmr::memory_resource* memory) : rows_(memory), cells_(memory), flags_(memory) {}
  ~PyRows() override {
    for (size_t i = 0; i < cells_.size(); ++i)
      if (cells_[i] != kUnread && !(flags_[i] & kGiven)) Py_XDECREF(cells_[i]);
    for (PyObject* r : rows_) Py_XDECREF(r);
    for (PyObject* k : aliases_) Py_XDECREF(k);
  }

  // False with a Python error set.
  bool collect(PyObject* rows, const RowShape& shape) {
    std::vector<size_t> eager;
    for (const RowCol& c : shape.columns) {
      // A related document's presence list is read only for its nulls.
      bool presence = c.is_array && !c.path.empty() && c.path.back() == kPresentColumn;
      if ((c.is_array && !presence) || (c.path.size() == 1 && c.path[0] == "_id")) eager.push_back(aliases_.size());
      if (!add_alias(c.alias)) return false;
    }
    if (shape.present && !add_alias(*shape.present)) return false;
    width_ = aliases_.size();
    rows_.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(rows)));
    cells_.reserve(rows_.capacity() * width_);
    flags_.reserve(cells_.capacity());
    // Re-read the size each round: converting a row may run code that shrinks the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows); ++i) {
      PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
      if (PyDict_Check(row)) {
        rows_.push_back(Py_NewRef(row));
        cells_.resize(rows_.size() * width_, kUnread);
        flags_.resize(cells_.size(), 0);
        for (size_t col : eager)
          if (!at(rows_.size() - 1, col) && PyErr_Occurred()) return false;
        continue;
      }
      // Not a document, but it must still be a value the host could pass.
      Py_INCREF(row);
      Value ignored;
      bool good = py_to_json(row, ignored);
      Py_DECREF(row);
      if (!good) return false;
      rows_.push_back(nullptr);
      cells_.resize(rows_.size() * width_, kUnread);
      flags_.resize(cells_.size(), 0);
    }
    return true;
  }

  size_t size() const override { return rows_.size(); }
  Cell cell(size_t row, size_t col) const override {
    PyObject* c = at(row, col);
    if (!c) return Cell::Missing;
    return c == Py_None ? Cell::Null : Cell::Present;
  }
  bool value(size_t row, size_t col, Value& out) const override {
    if (PyErr_Occurred()) return false;
    PyObject* c = at(row, col);
    if (!c) {
      out = Value();
      return !PyErr_Occurred();
    }
    return py_to_json(c, out);
  }
  bool key_text(size_t row, size_t col, std::string& out) const override {
    PyObject* c = at(row, col);
    bool failed = false;
    if (c && fast_key_text(c, out, failed)) return true;
    return !failed && RowSource::key_text(row, col, out);
  }

  // The cell's object, or null when the row lacks it; looked up on first use.
  // A failed lookup leaves its error set and reads as missing.
  PyObject* at(size_t row, size_t col) const {
    size_t i = row * width_ + col;
    PyObject*& c = cells_[i];
    if (c == kUnread) {
      // After a failed lookup no more Python code may run: restoration goes
      // on to its end and the pending error is raised then.
      if (PyErr_Occurred()) return nullptr;
      c = rows_[row] ? lookup(rows_[row], aliases_[col]) : nullptr;
      // Judged while the object is at hand, so the result need not touch it.
      if (c && is_own_conversion(c)) flags_[i] |= kSame;
    }
    return c;
  }

  void prefetch(CellRef ref) const {
    PyObject* c = cells_[ref.row * width_ + ref.col];
    if (c != kUnread) __builtin_prefetch(c);
  }

  // A new reference to the cell's value for the result: the host's own
  // object when converting it would give back an equal one (the reference
  // held here is handed over), else the converted copy.
  PyObject* give(size_t row, size_t col) {
    size_t i = row * width_ + col;
    PyObject* c = at(row, col);
    if (!(flags_[i] & kSame)) {
      Value v;
      return py_to_json(c, v) ? to_py(std::move(v)) : nullptr;
    }
    if (flags_[i] & kGiven) return Py_NewRef(c);
    flags_[i] |= kGiven;
    return c;
  }

 private:
  static inline PyObject* const kUnread = reinterpret_cast<PyObject*>(uintptr_t{1});
  enum : uint8_t { kSame = 1, kGiven = 2 };

  // A strong reference, or null when absent or on error.
  static PyObject* lookup(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* out = nullptr;
    PyDict_GetItemRef(dict, key, &out);
    return out;
#else
    return Py_XNewRef(PyDict_GetItemWithError(dict, key));
#endif
  }

  bool add_alias(const std::string& text) {
    PyObject* key = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!key) return false;
    // Interned, a key often is the very object the rows use, and the lookup
    // ends at the identity check.
    PyUnicode_InternInPlace(&key);
    aliases_.push_back(key);
    return true;
  }

  size_t width_ = 0;
  std::vector<PyObject*> aliases_;
  std::pmr::vector<PyObject*> rows_;
  mutable std::pmr::vector<PyObject*> cells_;
  mutable std::pmr::vector<uint8_t> flags_;
};

// Rows as a DB-API cursor gives them: tuples read by position, with the
// column names given once. A row tuple cannot change and a reference to
// each is held, so its cells stay valid whatever code runs meanwhile: no
// table of cells is needed, and no cell is looked up by name.
class TupleRows final {
 public:
  using Cell = RowSource::Cell;

  TupleRows() = default;
  TupleRows(const TupleRows&) = delete;
  TupleRows& operator=(const TupleRows&) = delete;
  ~TupleRows() {
    for (PyObject* r : rows_) Py_XDECREF(r);
  }

  // False with a Python error set.
  bool collect(PyObject* names, PyObject* rows, const RowShape& shape) {
    if (!index_columns(names, shape)) return false;
    PyObject* seq = PySequence_Fast(rows, "restore_rows: 行对 (列名, 行) 的行必须是序列");
    if (!seq) return false;
    bool good = take_rows(seq);
    Py_DECREF(seq);
    return good;
  }

  size_t size() const { return rows_.size(); }
  Cell cell(size_t row, size_t col) const {
    PyObject* c = at(row, col);
    if (!c) return Cell::Missing;
    return c == Py_None ? Cell::Null : Cell::Present;
  }
  bool value(size_t row, size_t col, Value& out) const {
    PyObject* c = at(row, col);
    if (!c) {
      out = Value();
      return true;
    }
    return py_to_json(c, out);
  }
  bool key_text(size_t row, size_t col, std::string& out) const {
    PyObject* c = at(row, col);
    bool failed = false;
    if (c && fast_key_text(c, out, failed)) return true;
    if (failed) return false;
    Value v;
    if (!value(row, col, v)) return false;
    identity_key(v, out);
    return true;
  }
  void prefetch(CellRef ref) const {
    if (PyObject* c = at(ref.row, ref.col)) __builtin_prefetch(c);
  }
  // A new reference to the cell's value for the result: the host's own
  // object when converting it would give back an equal one.
  PyObject* give(size_t row, size_t col) const {
    PyObject* c = at(row, col);
    if (is_own_conversion(c)) return Py_NewRef(c);
    Value v;
    return py_to_json(c, v) ? to_py(std::move(v)) : nullptr;
  }

 private:
  static constexpr Py_ssize_t kAbsent = -1;

  PyObject* at(size_t row, size_t col) const {
    PyObject* r = rows_[row];
    if (!r) return nullptr;
    Py_ssize_t i = positions_[col];
    // A row too short for the name's last place holds it at an earlier one,
    // as dict(zip(names, row)) would read it.
    while (i >= PyTuple_GET_SIZE(r)) i = earlier_[static_cast<size_t>(i)];
    return i == kAbsent ? nullptr : PyTuple_GET_ITEM(r, i);
  }

  // Where each of the shape's columns (and its presence column) sits in a
  // row. Of repeated names the last counts, as when the host zips a row
  // into a dict.
  bool index_columns(PyObject* names_arg, const RowShape& shape) {
    // A cursor without a result set describes no columns.
    PyObject* names = names_arg == Py_None ? PyTuple_New(0) : PySequence_Fast(names_arg, kBadName);
    if (!names) return false;
    std::unordered_map<std::string_view, Py_ssize_t> by_name;
    bool good = true;
    for (Py_ssize_t i = 0; good && i < PySequence_Fast_GET_SIZE(names); ++i) {
      PyObject* name = column_name(PySequence_Fast_GET_ITEM(names, i));
      Py_ssize_t size = 0;
      // The text lives as long as the name, held until the positions are known.
      const char* data = name ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
      if (name) names_.push_back(name);
      if (!data) {
        good = false;
        break;
      }
      auto [it, fresh] = by_name.try_emplace(std::string_view(data, static_cast<size_t>(size)), i);
      earlier_.push_back(fresh ? kAbsent : std::exchange(it->second, i));
    }
    Py_DECREF(names);
    auto position = [&](const std::string& alias) {
      auto it = by_name.find(alias);
      return it == by_name.end() ? kAbsent : it->second;
    };
    for (const RowCol& c : shape.columns) positions_.push_back(position(c.alias));
    if (shape.present) positions_.push_back(position(*shape.present));
    for (PyObject* n : names_) Py_DECREF(n);
    names_.clear();
    return good;
  }

  static constexpr const char* kBadName =
      "restore_rows: 列名必须是字符串，或首项为列名的列描述（如 cursor.description）";

  // A name is a str, or a column description whose first item is its name
  // (as in cursor.description). A new reference; null with an error.
  static PyObject* column_name(PyObject* item) {
    if (PyUnicode_Check(item)) return Py_NewRef(item);
    bool text = PyBytes_Check(item) || PyByteArray_Check(item) || PyDict_Check(item);
    PyObject* first = !text && PySequence_Check(item) ? PySequence_GetItem(item, 0) : nullptr;
    if (first && PyUnicode_Check(first)) return first;
    Py_XDECREF(first);
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kBadName);
    return nullptr;
  }

  bool take_rows(PyObject* seq) {
    rows_.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
    // Re-read the size each round: converting a row may run code that shrinks the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      PyObject* row = Py_NewRef(PySequence_Fast_GET_ITEM(seq, i));
      PyObject* held = as_row(row);
      Py_DECREF(row);
      if (!held && PyErr_Occurred()) return false;
      rows_.push_back(held);
    }
    return true;
  }

  // A new reference to the row as a tuple; null without an error for a
  // value that is no row (all its cells are missing, as for a dict row that
  // is not a dict), null with one for anything else.
  static PyObject* as_row(PyObject* row) {
    if (PyTuple_CheckExact(row)) return Py_NewRef(row);
    bool text = PyUnicode_Check(row) || PyBytes_Check(row) || PyByteArray_Check(row);
    if (!text && !PyDict_Check(row) && PySequence_Check(row)) return PySequence_Tuple(row);
    // Not a row, but it must still be a value the host could pass.
    Value ignored;
    py_to_json(row, ignored);
    return nullptr;
  }

  std::vector<PyObject*> names_;
  std::vector<Py_ssize_t> positions_;
  // For each place in the names, the place of the same name before it.
  std::vector<Py_ssize_t> earlier_;
  std::vector<PyObject*> rows_;
};

template <class Rows>
class Builder {
 public:
  Builder(Rows& rows, const std::vector<std::string_view>& keys) : rows_(rows) {
    keys_.reserve(keys.size());
    for (std::string_view k : keys)
      keys_.push_back(PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), "replace"));
  }
  ~Builder() {
    for (PyObject* k : keys_) Py_XDECREF(k);
    for (Template& t : templates_) Py_DECREF(t.dict);
  }

  PyObject* build(const RNode& node) {
    switch (node.kind) {
      case RNode::Kind::Null: Py_RETURN_NONE;
      case RNode::Kind::Bool: return PyBool_FromLong(node.flag);
      case RNode::Kind::Cell: return rows_.give(node.cell.row, node.cell.col);
      case RNode::Kind::Value: return json_to_py(*node.value);
      case RNode::Kind::Object:
      case RNode::Kind::Array: break;
    }
    if (Py_EnterRecursiveCall(" while building a Python object")) return nullptr;
    PyObject* out = node.kind == RNode::Kind::Object ? build_dict(node) : build_list(node.items, node.size);
    Py_LeaveRecursiveCall();
    return out;
  }

  PyObject* build_list(const RNode* items, size_t size) {
    constexpr size_t kAhead = 4;
    for (size_t i = 0; i < size && i < kAhead; ++i) prefetch(items[i]);
    return new_list(size, [&](size_t i) {
      if (i + kAhead < size) prefetch(items[i + kAhead]);
      return build(items[i]);
    });
  }

 private:
  // The values were last touched long ago: asking for those of a document
  // a little ahead hides most of the wait for memory.
  void prefetch(const RNode& node) const {
    if (node.kind != RNode::Kind::Object) return;
    for (uint32_t i = 0; i < node.size; ++i)
      if (node.members[i].node.kind == RNode::Kind::Cell) rows_.prefetch(node.members[i].node.cell);
  }

  PyObject* build_dict(const RNode& node) {
    PyObject* dict = empty_dict_like(node);
    if (!dict) return nullptr;
    for (uint32_t i = 0; i < node.size; ++i) {
      const RMember& m = node.members[i];
      PyObject* item = build(m.node);
      bool good = item && PyDict_SetItem(dict, keys_[m.key], item) == 0;
      Py_XDECREF(item);
      if (!good) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }

  // A dict holding the node's keys, in its order, each set to None: copied
  // from a template made once per set of keys, which spares building every
  // document's table key by key (setting a present key only replaces its value).
  PyObject* empty_dict_like(const RNode& node) {
    for (Template& t : templates_) {
      if (t.keys.size() != node.size) continue;
      uint32_t i = 0;
      while (i < node.size && t.keys[i] == node.members[i].key) ++i;
      if (i == node.size) return PyDict_Copy(t.dict);
    }
    Template t{PyDict_New(), {}};
    if (!t.dict) return nullptr;
    for (uint32_t i = 0; i < node.size; ++i) {
      PyObject* k = keys_[node.members[i].key];
      if (!k || PyDict_SetItem(t.dict, k, Py_None) != 0) {
        Py_DECREF(t.dict);
        return nullptr;
      }
      t.keys.push_back(node.members[i].key);
    }
    if (templates_.size() == kTemplates) {
      Py_DECREF(templates_.front().dict);
      templates_.erase(templates_.begin());
    }
    templates_.push_back(std::move(t));
    return PyDict_Copy(templates_.back().dict);
  }

  struct Template {
    PyObject* dict;
    std::vector<uint32_t> keys;
  };
  static constexpr size_t kTemplates = 8;

  Rows& rows_;
  std::vector<PyObject*> keys_;
  std::vector<Template> templates_;
};

// Builds each document as Python as soon as it is restored, so that the
// restoration's nodes never outgrow one document; the memory blocks they
// take are reused from one document to the next and freed with the call.
template <class Rows>
PyObject* build_documents(Rows& rows, const RowShape& shape, BlockCache& blocks) {
  // Owned until the result takes them: released on every way out, a C++
  // exception's unwinding included.
  std::vector<PyObject*> docs;
  struct ReleaseDocs {
    std::vector<PyObject*>& docs;
    ~ReleaseDocs() {
      for (PyObject* d : docs) Py_XDECREF(d);
    }
  } release_docs{docs};
  std::optional<Builder<Rows>> builder;
  GcPause gc_pause;
  Status restored = restore_each(shape, rows, &blocks, [&](const RNode& doc, const std::vector<std::string_view>& keys) {
    if (PyErr_Occurred()) return false;  // a lookup or a conversion failed
    if (!builder) builder.emplace(rows, keys);
    PyObject* built = builder->build(doc);
    if (built) docs.push_back(built);
    return built != nullptr;
  });
  builder.reset();
  PyObject* out = nullptr;
  // Made before the collector resumes: its first pass then finds the
  // documents already held by the result.
  if (!PyErr_Occurred() && restored)
    out = new_list(docs.size(), [&](size_t i) { return std::exchange(docs[i], nullptr); });
  gc_pause.resume();
  if (!PyErr_Occurred() && !restored) raise_core_error(restored.error());
  return out;
}

}  // namespace

PyObject* restore_list(PyObject* rows_arg, const RowShape& shape) {
  BlockCache blocks;
  PyRows rows(&blocks);
  if (!rows.collect(rows_arg, shape)) return nullptr;
  return build_documents(rows, shape, blocks);
}

PyObject* restore_tuples(PyObject* names, PyObject* rows_arg, const RowShape& shape) {
  BlockCache blocks;
  TupleRows rows;
  if (!rows.collect(names, rows_arg, shape)) return nullptr;
  return build_documents(rows, shape, blocks);
}

}  // namespace quorvel::py
