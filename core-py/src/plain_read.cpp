#include "plain_read.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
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
  int keep = -1;                       // the index of its name among the kept ones
};

struct Keep {
  Name name;
  const std::vector<std::string>* subs;  // a dotted selection's sub-names, or null
  bool is_id;
  int relation = -1;                 // the index of the relation of this name, if one
  const Compute* compute = nullptr;  // the computed field of this name, if one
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
  // Whether the last callback may be handed the working document itself
  // (see PlainReader::hand_off), and the index of its field among the kept.
  bool hands_off = false;
  int last_keep = -1;
  // Whether documents at this level run no callback and take no default:
  // processing one changes nothing and runs no code.
  bool changes_nothing = false;
};

// Whether the last callback of a document may be handed the working document
// itself, the result being built before the call (see PlainReader::hand_off):
// only when nothing that is done after the callbacks depends on a computed
// value's place or on what the callback does to its argument. A computed
// field that is also a relation is descended into, one that is a dotted
// selection's prefix is trimmed, one that is the owner member decides the
// read rules, after every callback.
bool may_hand_off(const Level& level) {
  if (level.computes.empty() || !level.computes.back().callback) return false;
  const auto& groups = level.plan.groups();
  auto is_group = [&](std::string_view name) {
    return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
  };
  for (const Compute& c : level.computes)
    if (is_group(c.name.text) || (level.plan.has_context() && c.name.text == kOwnerField)) return false;
  for (const Relation& r : level.relations)
    if (is_group(r.name.text) || std::any_of(level.computes.begin(), level.computes.end(),
                                             [&](const Compute& c) { return c.name.text == r.name.text; }))
      return false;
  return true;
}

// A document being processed: a dict of this call's own, in name order, plus
// the members added since, kept aside in name order because a dict only
// appends.
class Working {
 public:
  // Takes over the dict, which its caller has taken out of where it was
  // kept: a callback handed it must be the last to drop it, and a callback
  // that digs the list holding it out of the collector's lists may empty
  // that list.
  // `spare` lends the storage of added members, so the usual document,
  // which gains one or two, allocates none.
  Working(PyObject* dict, std::vector<std::vector<Member>>& spare) : dict_(dict), spare_(spare) {
    if (!spare_.empty()) {
      added_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  ~Working() {
    for (Member& m : added_) Py_DECREF(m.value);
    added_.clear();
    spare_.push_back(std::move(added_));
    Py_XDECREF(dict_);
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

  // Borrowed, or null when absent (the keys are exact str: no lookup fails).
  PyObject* get(const Name& name) const {
    for (const Member& m : added_)
      if (m.name.text == name.text) return m.value;
    return PyDict_GetItemWithError(dict_, name.key);
  }

  // The member taken out (a new reference, or null when absent), None left
  // in its place until set() puts the processed one there.
  PyObject* take(const Name& name) {
    PyObject* member = get(name);
    if (!member) return nullptr;
    Py_INCREF(member);
    if (set(name, Py_NewRef(Py_None))) return member;
    Py_DECREF(member);
    return nullptr;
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
    return merged([&](PyObject* member) { return copier.copy_own(member); });
  }

  // The dict itself, once it holds every member (see absorb_added).
  PyObject* dict() const { return dict_; }
  // Moves the added members into the dict: a new one in name order, holding
  // every member itself. False with a Python exception set.
  bool absorb_added() {
    if (added_.empty()) return true;
    PyObject* out = merged([](PyObject* member) { return Py_NewRef(member); });
    if (!out) return false;
    Py_SETREF(dict_, out);
    for (Member& m : added_) Py_DECREF(m.value);
    added_.clear();
    return true;
  }
  // Gives the dict away (to be handed to a callback); nothing may be read
  // from this afterwards.
  PyObject* release() { return std::exchange(dict_, nullptr); }

 private:
  // A new dict of every member in name order, each made by `make` (a new
  // reference, or null with a Python exception set).
  template <class Make>
  PyObject* merged(Make&& make) const {
    PyObject* out = presized_dict(PyDict_GET_SIZE(dict_) + static_cast<Py_ssize_t>(added_.size()));
    if (!out) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool more = PyDict_Next(dict_, &pos, &key, &value);
    std::string_view text = more ? key_text(key) : std::string_view();
    auto add = added_.begin();
    while (more || add != added_.end()) {
      bool take_added = !more || (add != added_.end() && add->name.text < text);
      PyObject* member = make(take_added ? add->value : value);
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
  // Steals `doc`, which the caller has taken out of where it was kept.
  PyObject* apply(const Level& level, PyObject* doc, bool drop_id);
  // Processes each document of a list of this call's own, replacing it in
  // place. False with an error, as apply.
  bool process_list(const Level& level, PyObject* list, bool drop_id);
  // Whether a value deeper than plain ones (a callback's result, a default)
  // was taken in, or a callback lowered the recursion limit: building the
  // result could then meet the depth guards.
  bool took_deep_values() const { return deep_; }

 private:
  bool name_of(std::string_view text, Name& out);
  PyObject* python_value(const Value& v);
  bool fill_defaults(const Level& level, Working& work);
  PyObject* compute(const Compute& c, const Working* work, PyObject* doc);
  PyObject* call_on(const Compute& c, PyObject* arg);
  PyObject* result_copy(PyObject* out);
  bool run_computes(const Level& level, Working& work, size_t from, size_t to);
  bool fill_compute_fallbacks(const Level& level, Working& work);
  bool descend(const Level& level, Working& work);
  PyObject* descend_into(const Relation& r, PyObject* member);
  PyObject* project(const Level& level, const Working& work, bool drop_id, bool copy_members = false);
  template <class Make>
  PyObject* selected_subs(const Keep& k, PyObject* member, Make&& make);
  Value owner_document(const Working& work);
  PyObject* finish(const Level& level, Working& work, size_t computed, bool drop_id);
  PyObject* hand_off(const Level& level, Working& work, bool drop_id);
  enum class Ahead { Done, Later, Failed };
  Ahead read_ahead(const Relation& r, PyObject* member, PyObject** out);
  PyObject* read_copy(const Level& sub, PyObject* doc, bool drop_id);
  PyObject* detach(PyObject* doc, PyObject* key, PyObject* member);
  PyObject* kept_part(const Keep& k, PyObject* doc, PyObject* member);

  PyFnBridge& fns_;
  GcPause& gc_;
  std::optional<CoreError>& error_;
  PlainCopier copier_;
  bool deep_ = false;
  int limit_at_start_ = Py_GetRecursionLimit();
  std::vector<PyObject*> held_;  // keys and default values, released together
  std::vector<std::vector<Member>> spare_added_;  // see Working
  std::vector<std::vector<PyObject*>> spare_refs_;  // see Held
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
    int at = static_cast<int>(level.keeps.size());
    for (Relation& r : level.relations)
      if (r.name.text == k.name) {
        keep.relation = static_cast<int>(&r - level.relations.data());
        r.keep = at;
      }
    for (const Compute& c : level.computes)
      if (c.name.text == k.name) keep.compute = &c;
    if (keep.compute && keep.compute == &level.computes.back()) level.last_keep = at;
    level.keeps.push_back(keep);
  }
  if (plan.has_context() && !owner_field_.key && !name_of(kOwnerField, owner_field_)) return nullptr;
  level.hands_off = may_hand_off(level);
  level.changes_nothing = level.computes.empty() && level.relations.empty() && level.top_defaults.empty() &&
                          level.nested_defaults.empty();
  return &level;
}

PyObject* PlainReader::apply(const Level& level, PyObject* doc, bool drop_id) {
  if (doc == Py_None) return doc;
  // Each relation level recurses here, as in the core.
  if (native_stack_short()) {
    Py_DECREF(doc);
    error_.emplace(std::string(kNativeStackMessage));
    return nullptr;
  }
  if (!PyDict_CheckExact(doc)) {
    // Not a document: its callbacks still run, on the value itself; nothing
    // else applies.
    for (const Compute& c : level.computes) {
      PyObject* ignored = compute(c, nullptr, doc);
      if (!ignored) {
        Py_DECREF(doc);
        return nullptr;
      }
      Py_DECREF(ignored);
    }
    for (const Relation& r : level.relations)
      if (!r.step->target) {
        Py_DECREF(doc);
        error_.emplace(r.step->target.error());
        return nullptr;
      }
    return doc;
  }
  Working work(doc, spare_added_);
  if (!fill_defaults(level, work)) return nullptr;
  if (level.hands_off) return hand_off(level, work, drop_id);
  return finish(level, work, 0, drop_id);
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
  if (is_plain(out) && Py_GetRecursionLimit() >= limit_at_start_) return copier_.copy(out);
  // Deeper than plain, of other types or met under a lowered recursion
  // limit: converted as the general path converts it, under the host's
  // collector, for that may run code.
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
  return call_on(c, arg);
}

// Calls the callback on `arg`, a document of its own (stolen), and returns
// its converted result.
PyObject* PlainReader::call_on(const Compute& c, PyObject* arg) {
  // The callback meets the collector as the host set it, and what it does
  // to it stays.
  gc_.resume();
  Result<PyObject*> out = fns_.call(c.callback, arg);
  Py_DECREF(arg);  // what the callback left in it may run code as it goes
  gc_.pause();
  // A callback that lowers the recursion limit takes away the room measured
  // before the call (see FinalizeItems::take): from here on every walk meets
  // the depth gates as the general path's walks do.
  if (Py_GetRecursionLimit() < limit_at_start_) deep_ = true;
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

// The computed fields from `from` up to `to`, in order.
bool PlainReader::run_computes(const Level& level, Working& work, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const Compute& c = level.computes[i];
    PyObject* value = compute(c, &work, nullptr);
    if (!value || !work.set(c.name, value)) return false;
  }
  return true;
}

// A typed computed field never comes back empty: null takes the type default.
bool PlainReader::fill_compute_fallbacks(const Level& level, Working& work) {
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
    if (!member || (!PyList_CheckExact(member) && !PyDict_CheckExact(member))) continue;
    // Taken out while its documents are processed, as every document is.
    PyObject* taken = work.take(r.name);
    PyObject* out = taken ? descend_into(r, taken) : nullptr;
    if (!out || !work.set(r.name, out)) return false;
  }
  return true;
}

// The related document or list of them `member` (stolen) processed against
// the relation's level: a new reference, or null.
PyObject* PlainReader::descend_into(const Relation& r, PyObject* member) {
  if (!r.sub && !(r.sub = level_of(*r.step->sub))) {
    Py_DECREF(member);
    return nullptr;
  }
  bool drop_id = !r.step->keep_id;
  if (!PyList_CheckExact(member)) return apply(*r.sub, member, drop_id);
  if (!process_list(*r.sub, member, drop_id)) Py_CLEAR(member);
  return member;
}

// Each document is taken out of its place while it is processed (see
// Working). The size is read anew, for a callback may reach the list through
// the collector's lists.
bool PlainReader::process_list(const Level& sub, PyObject* list, bool drop_id) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* doc = PyList_GET_ITEM(list, i);
    PyList_SET_ITEM(list, i, Py_NewRef(Py_None));
    PyObject* out = apply(sub, doc, drop_id);
    if (!out || PyList_SetItem(list, i, out) != 0) return false;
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
// selection's member keeps only its sub-names. The result shares the
// document's members, or holds copies of them with `copy_members`.
PyObject* PlainReader::project(const Level& level, const Working& work, bool drop_id, bool copy_members) {
  std::vector<bool> allowed;
  if (level.plan.has_context()) allowed = level.plan.allowed_keeps(owner_document(work));
  PyObject* out = presized_dict(static_cast<Py_ssize_t>(level.keeps.size()));
  if (!out) return nullptr;
  auto make = [&](PyObject* member) { return copy_members ? copier_.copy_own(member) : Py_NewRef(member); };
  for (size_t i = 0; i < level.keeps.size(); ++i) {
    const Keep& k = level.keeps[i];
    if ((drop_id && k.is_id) || (!allowed.empty() && !allowed[i])) continue;
    PyObject* member = work.get(k.name);
    if (!member) continue;
    PyObject* kept = k.subs && PyDict_CheckExact(member) ? selected_subs(k, member, make) : make(member);
    int status = kept ? PyDict_SetItem(out, k.name.key, kept) : -1;
    Py_XDECREF(kept);
    if (status != 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

// A new dict of the sub-members of a dotted selection's member, each made by
// `make` (a new reference, or null with a Python exception set).
template <class Make>
PyObject* PlainReader::selected_subs(const Keep& k, PyObject* member, Make&& make) {
  PyObject* kept = PyDict_New();
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (kept && PyDict_Next(member, &pos, &key, &value)) {
    if (!std::binary_search(k.subs->begin(), k.subs->end(), key_text(key), std::less<>())) continue;
    PyObject* sub = make(value);
    if (!sub || PyDict_SetItem(kept, key, sub) != 0) Py_CLEAR(kept);
    Py_XDECREF(sub);
  }
  return kept;
}

// References dropped together on every way out, in storage lent by `spare`
// (a document allocates none).
class Held {
 public:
  Held(std::vector<std::vector<PyObject*>>& spare, size_t size) : spare_(spare) {
    if (!spare_.empty()) {
      refs_ = std::move(spare_.back());
      spare_.pop_back();
    }
    refs_.assign(size, nullptr);
  }
  ~Held() {
    for (PyObject* o : refs_) Py_XDECREF(o);
    refs_.clear();
    spare_.push_back(std::move(refs_));
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  PyObject*& operator[](size_t i) { return refs_[i]; }
  PyObject* take(size_t i) { return std::exchange(refs_[i], nullptr); }

 private:
  std::vector<std::vector<PyObject*>>& spare_;
  std::vector<PyObject*> refs_;
};

// The steps after the callbacks `computed` and on, as the core takes them.
PyObject* PlainReader::finish(const Level& level, Working& work, size_t computed, bool drop_id) {
  if (!run_computes(level, work, computed, level.computes.size()) || !fill_compute_fallbacks(level, work) ||
      !descend(level, work))
    return nullptr;
  return project(level, work, drop_id);
}

// The working document is already what the last callback must get: a dict
// of this call's own, in name order, holding containers of its own. So it
// is handed over instead of a copy, once everything the result keeps of it
// is read: kept containers are taken and a copy left in their place, so that
// what the callback does to its argument reaches nothing else. Nothing read
// after the callbacks depends on their values but their own places (see
// may_hand_off), and the last callback cannot change the earlier values: so
// their type defaults are filled as they are read. The value, the related
// documents and the result follow the call, in the usual order.
PyObject* PlainReader::hand_off(const Level& level, Working& work, bool drop_id) {
  size_t last = level.computes.size() - 1;
  if (!run_computes(level, work, 0, last)) return nullptr;
  // A value deeper than plain ones, or a lowered recursion limit, may fail a
  // copy where the callback's own copy of the whole document fails: such
  // calls keep that copy.
  if (deep_) return finish(level, work, last, drop_id);
  if (!work.absorb_added()) return nullptr;
  // Read rules look at the owner member only, which is no computed field here.
  std::vector<bool> allowed;
  if (level.plan.has_context()) allowed = level.plan.allowed_keeps(owner_document(work));
  auto shown = [&](int i) {
    return i >= 0 && !(drop_id && level.keeps[static_cast<size_t>(i)].is_id) &&
           (allowed.empty() || allowed[static_cast<size_t>(i)]);
  };
  PyObject* doc = work.dict();
  Held kept(spare_refs_, level.keeps.size());
  Held related(spare_refs_, level.relations.size());
  // Related documents first: the kept names of relations are theirs to read.
  for (size_t j = 0; j < level.relations.size(); ++j) {
    const Relation& r = level.relations[j];
    PyObject* member = PyDict_GetItemWithError(doc, r.name.key);
    if (!member) continue;
    PyObject** out = shown(r.keep) ? &kept[static_cast<size_t>(r.keep)] : nullptr;
    if (!PyList_CheckExact(member) && !PyDict_CheckExact(member)) {
      if (out) *out = Py_NewRef(member);
      continue;
    }
    Ahead ahead = read_ahead(r, member, out);
    if (ahead == Ahead::Failed) return nullptr;
    if (ahead == Ahead::Later && !(related[j] = detach(doc, r.name.key, member))) return nullptr;
  }
  for (size_t i = 0; i < level.keeps.size(); ++i) {
    const Keep& k = level.keeps[i];
    if (k.relation >= 0 || static_cast<int>(i) == level.last_keep || !shown(static_cast<int>(i))) continue;
    PyObject* member = PyDict_GetItemWithError(doc, k.name.key);
    if (!member) continue;
    bool empty = member == Py_None && k.compute && k.compute->fallback;
    if (!(kept[i] = empty ? copier_.copy(k.compute->fallback) : kept_part(k, doc, member))) return nullptr;
  }

  const Compute& c = level.computes[last];
  PyObject* value = call_on(c, work.release());
  if (value == Py_None && c.fallback) Py_SETREF(value, copier_.copy(c.fallback));
  if (!value) return nullptr;
  if (shown(level.last_keep))
    kept[static_cast<size_t>(level.last_keep)] = value;
  else
    Py_DECREF(value);
  for (size_t j = 0; j < level.relations.size(); ++j) {
    const Relation& r = level.relations[j];
    if (!r.step->target) {
      error_.emplace(r.step->target.error());
      return nullptr;
    }
    if (!related[j]) continue;
    PyObject* processed = descend_into(r, related.take(j));
    if (!processed) return nullptr;
    if (shown(r.keep))
      kept[static_cast<size_t>(r.keep)] = processed;
    else
      Py_DECREF(processed);
  }
  PyObject* out = presized_dict(static_cast<Py_ssize_t>(level.keeps.size()));
  for (size_t i = 0; out && i < level.keeps.size(); ++i)
    if (kept[i] && PyDict_SetItem(out, level.keeps[i].name.key, kept[i]) != 0) Py_CLEAR(out);
  return out;
}

// A relation whose level changes nothing (see Level) is read before the
// call, as processing it after would read it: into copies of what its
// documents keep, leaving the working document's member as it is. `out` is
// null when the result does not show the relation. Later when the relation
// is processed the usual way, after the call.
PlainReader::Ahead PlainReader::read_ahead(const Relation& r, PyObject* member, PyObject** out) {
  if (!r.step->target) return Ahead::Later;
  if (!r.sub && !(r.sub = level_of(*r.step->sub))) return Ahead::Failed;
  // The usual way checks the stack a few frames further down: with less
  // than a margin over its reserve left, it is the one to decide.
  if (!r.sub->changes_nothing || native_stack_short(kWalkStackReserve + 16 * 1024)) return Ahead::Later;
  if (!out) return Ahead::Done;
  bool drop_id = !r.step->keep_id;
  *out = !PyList_CheckExact(member) ? read_copy(*r.sub, member, drop_id)
                                     : new_list(static_cast<size_t>(PyList_GET_SIZE(member)), [&](size_t i) {
                                         PyObject* doc = PyList_GET_ITEM(member, static_cast<Py_ssize_t>(i));
                                         return read_copy(*r.sub, doc, drop_id);
                                       });
  return *out ? Ahead::Done : Ahead::Failed;
}

// What processing `doc` against a level that changes nothing gives, sharing
// none of its containers.
PyObject* PlainReader::read_copy(const Level& sub, PyObject* doc, bool drop_id) {
  if (!PyDict_CheckExact(doc)) return copier_.copy_own(doc);  // kept as it is
  Working work(Py_NewRef(doc), spare_added_);
  return project(sub, work, drop_id, true);
}

// The member of `doc` under `key` (a new reference) with a copy left in its
// place, where it keeps its position.
PyObject* PlainReader::detach(PyObject* doc, PyObject* key, PyObject* member) {
  PyObject* copy = copier_.copy_own(member);
  if (!copy) return nullptr;
  Py_INCREF(member);
  int status = PyDict_SetItem(doc, key, copy);
  Py_DECREF(copy);
  if (status == 0) return member;
  Py_DECREF(member);
  return nullptr;
}

// What the result keeps of a member of the document to be handed over,
// sharing none of its containers: the member itself when it is not one, else
// taken out (see detach), or, for a dotted selection, copies of the selected
// sub-members.
PyObject* PlainReader::kept_part(const Keep& k, PyObject* doc, PyObject* member) {
  if (!PyList_CheckExact(member) && !PyDict_CheckExact(member)) return Py_NewRef(member);
  if (!k.subs || !PyDict_CheckExact(member)) return detach(doc, k.name.key, member);
  return selected_subs(k, member, [&](PyObject* sub) { return copier_.copy_own(sub); });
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
  // The list is this call's own copy: each document is replaced in place.
  if (!reader.process_list(*root, items, false)) return nullptr;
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
