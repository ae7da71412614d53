#include "plain_read.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "depth_guard.h"
#include "native_stack.h"
#include "plain.h"
#include "reserved.h"

namespace quorvel::py {

FinalizeItems& FinalizeItems::operator=(FinalizeItems&& other) noexcept {
  if (this != &other) {
    Py_XSETREF(plain_, other.plain_);
    other.plain_ = nullptr;
    value_ = std::move(other.value_);
  }
  return *this;
}

namespace {

// The general path meets depth gates on its way: its conversions check the
// native stack left per level and the interpreter's recursion limit, and it
// builds the whole result once more at the end. Plain values are at most
// kPlainDepth deep and what the plain path builds from them about twice
// that; where that much room is left, no gate stops the general path, so the
// plain path, which does not pass them all, may be taken.
bool room_for_plain_walks() {
  constexpr int kLevels = 2 * kPlainDepth + 16;
  if (native_stack_short_for_depth(2 * kLevels)) return false;
  int entered = 0;
  while (entered < kLevels && Py_EnterRecursiveCall(" while converting a Python object") == 0) ++entered;
  for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
  if (entered == kLevels) return true;
  PyErr_Clear();
  return false;
}

}  // namespace

bool FinalizeItems::take(PyObject* items) {
#ifndef Py_GIL_DISABLED
  // Without the GIL another thread could change the host's documents while
  // they are copied; the general conversion is the one that copes with that.
  if (!room_for_plain_walks()) return value_arg(items, value_);
  GcPause gc_pause;
  PlainCopier copier;
  copier.strict = true;
  if ((plain_ = copier.copy(items))) return true;
  // Whatever the copy refuses, the general conversion reports as it always has.
  PyErr_Clear();
#endif
  return value_arg(items, value_);
}

namespace {

// A name of the plan with its Python key, interned so that the host's
// literal keys match it by identity.
struct Name {
  std::string_view text;
  PyObject* key = nullptr;
};

struct Member {
  Name name;
  PyObject* value = nullptr;
};

struct NestedGroup {
  Name prefix;
  std::vector<Member> subs;  // ascending by name, each once
};

struct Compute {
  Name name;
  const ComputeEntry* entry;
  PyObject* callback;  // borrowed from the table; null when not registered
  PyObject* fallback;  // the type default that replaces a null result, or null
};

struct Level;

struct Relation {
  Name name;
  const ReadPlan::RelationStep* step;
  mutable const Level* sub = nullptr;  // made when a document first gets there
};

struct Keep {
  Name name;
  const std::vector<std::string>* subs;  // a dotted selection's sub-names, or null
  bool is_id;
};

// One level of the plan with its names as Python keys and its default values
// as Python objects.
struct Level {
  const ReadPlan& plan;
  std::vector<Member> top_defaults;
  std::vector<NestedGroup> nested_defaults;
  std::vector<Compute> computes;
  std::vector<Relation> relations;
  std::vector<Keep> keeps;
};

// A document being processed: a dict of this call's own, in name order, plus
// the members added since, kept aside in name order because a dict only
// appends.
class Working {
 public:
  // Holds the dict: a callback that digs it out of the collector's lists
  // may drop it from where it is kept.
  // `spare` lends the storage of added members, so the usual document,
  // which gains one or two, allocates none.
  Working(PyObject* dict, std::vector<std::vector<Member>>& spare) : dict_(Py_NewRef(dict)), spare_(spare) {
    if (!spare_.empty()) {
      added_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  ~Working() {
    for (Member& m : added_) Py_DECREF(m.value);
    added_.clear();
    spare_.push_back(std::move(added_));
    Py_DECREF(dict_);
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

  // Borrowed, or null when absent (the keys are exact str: no lookup fails).
  PyObject* get(const Name& name) const {
    for (const Member& m : added_)
      if (m.name.text == name.text) return m.value;
    return PyDict_GetItemWithError(dict_, name.key);
  }

  // Steals `value`. False with a Python exception set.
  bool set(const Name& name, PyObject* value) {
    auto at = std::lower_bound(added_.begin(), added_.end(), name.text,
                               [](const Member& m, std::string_view text) { return m.name.text < text; });
    if (at != added_.end() && at->name.text == name.text) {
      Py_SETREF(at->value, value);
      return true;
    }
    if (PyDict_GetItemWithError(dict_, name.key)) {  // replaced where it stands
      int status = PyDict_SetItem(dict_, name.key, value);
      Py_DECREF(value);
      return status == 0;
    }
    added_.insert(at, Member{name, value});
    return true;
  }

  // A new dict in name order holding copies of every member: what converting
  // the document would give.
  PyObject* copy(PlainCopier& copier) const {
    if (added_.empty()) return copier.copy_own(dict_);
    // Guarded as copy_own guards the dicts it copies.
    DepthGuard guard(copier.depth, kToPyWhere);
    if (!guard.ok()) return nullptr;
    PyObject* out = presized_dict(PyDict_GET_SIZE(dict_) + static_cast<Py_ssize_t>(added_.size()));
    if (!out) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool more = PyDict_Next(dict_, &pos, &key, &value);
    std::string_view text = more ? key_text(key) : std::string_view();
    auto add = added_.begin();
    while (more || add != added_.end()) {
      bool take_added = !more || (add != added_.end() && add->name.text < text);
      PyObject* member = copier.copy_own(take_added ? add->value : value);
      int status = member ? PyDict_SetItem(out, take_added ? add->name.key : key, member) : -1;
      Py_XDECREF(member);
      if (status != 0) {
        Py_DECREF(out);
        return nullptr;
      }
      if (take_added) {
        ++add;
      } else if ((more = PyDict_Next(dict_, &pos, &key, &value))) {
        text = key_text(key);
      }
    }
    return out;
  }

 private:
  PyObject* dict_;
  std::vector<std::vector<Member>>& spare_;
  std::vector<Member> added_;  // ascending by name, none of them in dict_
};

// Applies a read plan to plain documents of this call's own, following
// ReadPlan::apply step by step.
class PlainReader {
 public:
  PlainReader(PyFnBridge& fns, GcPause& gc, std::optional<CoreError>& error) : fns_(fns), gc_(gc), error_(error) {}
  ~PlainReader() {
    for (PyObject* o : held_) Py_DECREF(o);
  }

  const Level* level_of(const ReadPlan& plan);
  // A new reference to the processed document, or null (see apply_read_plan).
  PyObject* apply(const Level& level, PyObject* doc, bool drop_id);
  // Whether a value deeper than plain ones (a callback's result, a default)
  // was taken in: building the result could then meet the depth guards.
  bool took_deep_values() const { return deep_; }

 private:
  bool name_of(std::string_view text, Name& out);
  PyObject* python_value(const Value& v);
  PyObject* apply_to(const Level& level, PyObject* doc, bool drop_id);
  bool fill_defaults(const Level& level, Working& work);
  PyObject* compute(const Compute& c, const Working* work, PyObject* doc);
  PyObject* result_copy(PyObject* out);
  bool run_computes(const Level& level, Working& work);
  bool descend(const Level& level, Working& work);
  PyObject* project(const Level& level, const Working& work, bool drop_id);
  Value owner_document(const Working& work);

  PyFnBridge& fns_;
  GcPause& gc_;
  std::optional<CoreError>& error_;
  PlainCopier copier_;
  bool deep_ = false;
  std::vector<PyObject*> held_;  // keys and default values, released together
  std::vector<std::vector<Member>> spare_added_;  // see Working
  std::deque<Level> levels_;     // stable addresses
  Name owner_field_;
};

bool PlainReader::name_of(std::string_view text, Name& out) {
  PyObject* key = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (!key) return false;
  PyUnicode_InternInPlace(&key);
  held_.push_back(key);
  out = Name{text, key};
  return true;
}

PyObject* PlainReader::python_value(const Value& v) {
  PyObject* obj = json_to_py(v);
  if (obj) held_.push_back(obj);
  if (obj && !is_plain(obj)) deep_ = true;
  return obj;
}

const Level* PlainReader::level_of(const ReadPlan& plan) {
  Level& level = levels_.emplace_back(Level{plan, {}, {}, {}, {}, {}});
  for (const ReadPlan::TopDefault& d : plan.top_defaults()) {
    Member m;
    if (!name_of(d.name, m.name) || !(m.value = python_value(d.value))) return nullptr;
    level.top_defaults.push_back(m);
  }
  for (const ReadPlan::NestedDefault& d : plan.nested_defaults()) {
    if (level.nested_defaults.empty() || level.nested_defaults.back().prefix.text != d.prefix) {
      NestedGroup& group = level.nested_defaults.emplace_back();
      if (!name_of(d.prefix, group.prefix)) return nullptr;
    }
    Member m;
    if (!name_of(d.sub, m.name) || !(m.value = python_value(d.value))) return nullptr;
    level.nested_defaults.back().subs.push_back(m);
  }
  for (NestedGroup& group : level.nested_defaults) {
    auto by_name = [](const Member& a, const Member& b) { return a.name.text < b.name.text; };
    std::stable_sort(group.subs.begin(), group.subs.end(), by_name);
    auto same = [](const Member& a, const Member& b) { return a.name.text == b.name.text; };
    group.subs.erase(std::unique(group.subs.begin(), group.subs.end(), same), group.subs.end());
  }
  const Cache& cache = plan.computes();
  for (const ComputeEntry& entry : cache.sync_entries) {
    Compute c{{}, &entry, nullptr, nullptr};
    if (!name_of(entry.name, c.name)) return nullptr;
    if (Result<PyObject*> fn = fns_.callback(entry.fn_ref)) c.callback = *fn;
    if (const Value* d = cache.compute_defaults.find(entry.name); d && !(c.fallback = python_value(*d)))
      return nullptr;
    level.computes.push_back(c);
  }
  for (const ReadPlan::RelationStep& step : plan.relations()) {
    Relation r{{}, &step};
    if (!name_of(step.name, r.name)) return nullptr;
    level.relations.push_back(r);
  }
  const auto& groups = plan.groups();
  for (const ReadPlan::Keep& k : plan.keeps()) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == k.name; });
    Keep keep{{}, group == groups.end() ? nullptr : &group->second, k.name == "_id"};
    if (!name_of(k.name, keep.name)) return nullptr;
    level.keeps.push_back(keep);
  }
  if (plan.has_context() && !owner_field_.key && !name_of(kOwnerField, owner_field_)) return nullptr;
  return &level;
}

PyObject* PlainReader::apply(const Level& level, PyObject* doc, bool drop_id) {
  // Held: a callback that digs the list holding it out of the collector's
  // lists may empty that list.
  Py_INCREF(doc);
  PyObject* out = apply_to(level, doc, drop_id);
  Py_DECREF(doc);
  return out;
}

PyObject* PlainReader::apply_to(const Level& level, PyObject* doc, bool drop_id) {
  if (doc == Py_None) return Py_NewRef(doc);
  // Each relation level recurses here, as in the core.
  if (native_stack_short()) {
    error_.emplace(std::string(kNativeStackMessage));
    return nullptr;
  }
  if (!PyDict_CheckExact(doc)) {
    // Not a document: its callbacks still run, on the value itself; nothing
    // else applies.
    for (const Compute& c : level.computes) {
      PyObject* ignored = compute(c, nullptr, doc);
      if (!ignored) return nullptr;
      Py_DECREF(ignored);
    }
    for (const Relation& r : level.relations)
      if (!r.step->target) {
        error_.emplace(r.step->target.error());
        return nullptr;
      }
    return Py_NewRef(doc);
  }
  Working work(doc, spare_added_);
  if (!fill_defaults(level, work) || !run_computes(level, work) || !descend(level, work)) return nullptr;
  return project(level, work, drop_id);
}

// Only explicit defaults at the top level, then the nested ones, each member
// object filled in one copy.
bool PlainReader::fill_defaults(const Level& level, Working& work) {
  for (const Member& d : level.top_defaults) {
    PyObject* member = work.get(d.name);
    if (member && member != Py_None) continue;
    PyObject* value = copier_.copy(d.value);
    if (!value || !work.set(d.name, value)) return false;
  }
  std::vector<PlainCopier::Extra> extra;
  for (const NestedGroup& group : level.nested_defaults) {
    PyObject* member = work.get(group.prefix);
    if (!member || !PyDict_CheckExact(member)) continue;
    extra.clear();
    bool ok = true;
    for (const Member& d : group.subs) {
      PyObject* sub = PyDict_GetItemWithError(member, d.name.key);
      if (sub && sub != Py_None) continue;
      PyObject* value = copier_.copy(d.value);
      if (!(ok = value != nullptr)) break;
      extra.push_back({d.name.text, d.name.key, value});
    }
    PyObject* filled = ok && !extra.empty() ? copier_.dict_with(member, extra) : nullptr;
    for (const PlainCopier::Extra& x : extra) Py_DECREF(x.value);
    if (!ok || (!extra.empty() && (!filled || !work.set(group.prefix, filled)))) return false;
  }
  return true;
}

// The callback's result as converting it in and out would give it.
PyObject* PlainReader::result_copy(PyObject* out) {
  if (is_plain(out)) return copier_.copy(out);
  // Deeper than plain or of other types: converted as the general path
  // converts it, under the host's collector, for that may run code.
  deep_ = true;
  Value converted;
  gc_.resume();
  bool good = py_to_json(out, converted);
  gc_.pause();
  if (!good) {
    error_.emplace(fns_.take_exception(false));
    return nullptr;
  }
  return json_to_py(converted);
}

// Calls one computed field's callback on a copy of the document (`work`, or
// the non-document value `doc`) and returns its converted result.
PyObject* PlainReader::compute(const Compute& c, const Working* work, PyObject* doc) {
  if (!c.callback) {
    error_.emplace(fns_.callback(c.entry->fn_ref).error());
    return nullptr;
  }
  // The callback gets its own copy: whatever it does to it stays there.
  PyObject* arg = work ? work->copy(copier_) : copier_.copy(doc);
  if (!arg) {
    error_.emplace(fns_.take_exception(false));
    return nullptr;
  }
  // The callback meets the collector as the host set it, and what it does
  // to it stays.
  gc_.resume();
  Result<PyObject*> out = fns_.call(c.callback, arg);
  Py_DECREF(arg);  // what the callback left in it may run code as it goes
  gc_.pause();
  if (!out) {
    error_.emplace(std::move(out).error());
    return nullptr;
  }
  PyObject* value = result_copy(*out);
  gc_.resume();
  Py_DECREF(*out);
  gc_.pause();
  return value;
}

bool PlainReader::run_computes(const Level& level, Working& work) {
  for (const Compute& c : level.computes) {
    PyObject* value = compute(c, &work, nullptr);
    if (!value || !work.set(c.name, value)) return false;
  }
  // A typed computed field never comes back empty: null takes the type default.
  for (const Compute& c : level.computes) {
    if (!c.fallback) continue;
    PyObject* member = work.get(c.name);
    if (member && member != Py_None) continue;
    PyObject* value = copier_.copy(c.fallback);
    if (!value || !work.set(c.name, value)) return false;
  }
  return true;
}

bool PlainReader::descend(const Level& level, Working& work) {
  for (const Relation& r : level.relations) {
    if (!r.step->target) {
      error_.emplace(r.step->target.error());
      return false;
    }
    PyObject* member = work.get(r.name);
    bool is_list = member && PyList_CheckExact(member);
    if (!is_list && !(member && PyDict_CheckExact(member))) continue;
    if (!r.sub && !(r.sub = level_of(*r.step->sub))) return false;
    bool drop_id = !r.step->keep_id;
    if (!is_list) {
      PyObject* out = apply(*r.sub, member, drop_id);
      if (!out || !work.set(r.name, out)) return false;
      continue;
    }
    // The list is this call's own copy: each element is replaced in place.
    // Held, and its size read anew, for a callback may reach it through the
    // collector's lists.
    Py_INCREF(member);
    bool good = true;
    for (Py_ssize_t i = 0; good && i < PyList_GET_SIZE(member); ++i) {
      PyObject* out = apply(*r.sub, PyList_GET_ITEM(member, i), drop_id);
      good = out && PyList_SetItem(member, i, out) == 0;
    }
    Py_DECREF(member);
    if (!good) return false;
  }
  return true;
}

// What the read rules look at: the document's owner member.
Value PlainReader::owner_document(const Working& work) {
  Object doc;
  PyObject* owner = work.get(owner_field_);
  if (owner && PyUnicode_CheckExact(owner)) doc.push_back_sorted(std::string(kOwnerField), Value(key_text(owner)));
  return Value(std::move(doc));
}

// The kept names that are present and readable, in name order; a dotted
// selection's member keeps only its sub-names.
PyObject* PlainReader::project(const Level& level, const Working& work, bool drop_id) {
  std::vector<bool> allowed;
  if (level.plan.has_context()) allowed = level.plan.allowed_keeps(owner_document(work));
  PyObject* out = presized_dict(static_cast<Py_ssize_t>(level.keeps.size()));
  if (!out) return nullptr;
  for (size_t i = 0; i < level.keeps.size(); ++i) {
    const Keep& k = level.keeps[i];
    if ((drop_id && k.is_id) || (!allowed.empty() && !allowed[i])) continue;
    PyObject* member = work.get(k.name);
    if (!member) continue;
    PyObject* kept = k.subs && PyDict_CheckExact(member) ? nullptr : Py_NewRef(member);
    if (!kept && !(kept = PyDict_New())) {
      Py_DECREF(out);
      return nullptr;
    }
    if (k.subs && PyDict_CheckExact(member)) {
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(member, &pos, &key, &value))
        if (std::binary_search(k.subs->begin(), k.subs->end(), key_text(key), std::less<>()) &&
            PyDict_SetItem(kept, key, value) != 0) {
          Py_DECREF(kept);
          Py_DECREF(out);
          return nullptr;
        }
    }
    int status = PyDict_SetItem(out, k.name.key, kept);
    Py_DECREF(kept);
    if (status != 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// Whether building `obj` from core values, at `depth` containers below the
// top, passes the depth guards; else raises as that building would.
bool builds_within_limits(PyObject* obj, int& depth) {
  bool is_list = PyList_CheckExact(obj);
  if (!is_list && !PyDict_CheckExact(obj)) return true;
  DepthGuard guard(depth, kToPyWhere);
  if (!guard.ok()) return false;
  if (is_list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i)
      if (!builds_within_limits(PyList_GET_ITEM(obj, i), depth)) return false;
    return true;
  }
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value))
    if (!builds_within_limits(value, depth)) return false;
  return true;
}

}  // namespace

PyObject* apply_read_plan(const ReadPlan& plan, PyObject* items, PyFnBridge& fns, GcPause& gc,
                          std::optional<CoreError>& error) {
  if (!PyList_CheckExact(items)) return PyList_New(0);
  PlainReader reader(fns, gc, error);
  const Level* root = reader.level_of(plan);
  if (!root) return nullptr;
  // The list is this call's own copy: each document is replaced in place
  // (see descend for why its size is read anew).
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* out = reader.apply(*root, PyList_GET_ITEM(items, i), false);
    if (!out || PyList_SetItem(items, i, out) != 0) return nullptr;
  }
  // The general path builds its whole result, the items inside its dict: a
  // deep value placed in a document may fail there.
  if (reader.took_deep_values()) {
    int depth = 0;
    DepthGuard result_dict(depth, kToPyWhere);
    if (!result_dict.ok() || !builds_within_limits(items, depth)) return nullptr;
  }
  return Py_NewRef(items);
}

}  // namespace quorvel::py
