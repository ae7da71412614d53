#include "dialect/filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "dialect/presence.h"
#include "json/write.h"
#include "types.h"

namespace quorvel {

// Literal pieces appended by their known length: no strlen per piece.
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kUnsupportedOperator = "不支持的过滤条件操作符: ";

std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return "bool";
    case Kind::UInt:
    case Kind::Int:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    default: return "object";
  }
}

WhereClause text_clause(std::string text) { return WhereClause{std::move(text), {}}; }

// "(c) IS NOT TRUE": holds where c is false or unknown. A negation written as
// NOT c would drop the rows where c is unknown (a null or absent field),
// which the document engine's negations keep.
WhereClause not_true(WhereClause&& c) {
  c.text.insert(0, "(");
  c.text += ") IS NOT TRUE";
  return std::move(c);
}

// $exists reads its value by truthiness: false, 0, null and "" ask for absence.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return v.as_bool();
    case Kind::UInt: return v.as_uint() != 0;
    case Kind::Int: return v.as_int() != 0;
    case Kind::Double: return v.as_double() != 0.0;
    case Kind::String: return !v.as_string().empty();
    default: return true;
  }
}

Status note(const Ctx& ctx, std::string message) {
  if (!ctx.warnings) return Err(std::move(message));
  ctx.warnings->push_back(std::move(message));
  return ok();
}

Result<std::string> column_expr(const Ctx& ctx, const std::string& column) {
  if (ctx.alias.empty()) return column;
  std::string out = ctx.alias;
  out += '.';
  if (Status s = ctx.backend.append_ident(out, column); !s) return s.err();
  return out;
}

// The integer a floating-point value equals, when it is integral and within
// the 64-bit range.
std::optional<long long> integral(const Value& v) {
  if (!v.is_double()) return std::nullopt;
  double d = v.as_double();
  if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<long long>(d);
}

// Whether a list holds a float that is no integer (see exact_int_floats).
bool has_fractional_float(const Array& items) {
  return std::any_of(items.begin(), items.end(), [](const Value& v) { return v.is_double() && !integral(v); });
}

// The operators of a field condition, applied to one column.
struct FieldOp {
  const Ctx& ctx;
  std::string_view col;
  std::string_view field;
  const Object& ops;

  // Some MySQL drivers write a bound list or object into the SQL text
  // ({"v": [2]} would read v = (2), matching 2): compared values are scalars.
  Status scalar(const Value& v) const {
    if (!v.is_array() && !v.is_object()) return ok();
    return Err("比较值必须是标量（字段 " + std::string(col) + "）：数组或对象作为绑定参数会被部分驱动改写为 SQL 文本，拒绝翻译");
  }

  Result<WhereClause> binop(std::string_view op, const Value& v) const {
    if (Status s = scalar(v); !s) return s.err();
    WhereClause out;
    out.text.reserve(col.size() + op.size() + 6);
    ((out.text += col) += ' ') += op;
    out.text += ' ';
    param_expr(v, ctx, out);
    return out;
  }

  Result<WhereClause> null_eq() const {
    std::string presence = "TRUE";
    if (!ctx.alias.empty()) {
      Result<std::string> p = presence_test(ctx.backend, ctx.alias, field);
      if (!p) return p.err();
      presence = std::move(p).value();
    }
    std::string text = "(";
    (((text += col) += " IS NULL AND "sv) += presence) += ')';
    return text_clause(std::move(text));
  }

  Result<WhereClause> eq(const Value& v) const { return v.is_null() ? null_eq() : binop("=", v); }

  Result<WhereClause> ne(const Value& v) const {
    if (v.is_null()) return text_clause(std::string(col) + " IS NOT NULL");
    Result<WhereClause> equal = binop("=", v);
    if (!equal) return equal;
    return not_true(std::move(equal).value());
  }

  // A null member matches null and absent fields, which "IN (NULL)" never does.
  Result<WhereClause> in(const Value& v) const {
    const Array* items = v.if_array();
    if (!items)
      return Err("$in/$nin 需要数组（字段 " + std::string(col) + "），拒绝静默丢弃该条件");
    for (const Value& item : *items)
      if (Status s = scalar(item); !s) return s.err();
    bool with_null = false;
    bool as_equalities = ctx.backend.exact_int_floats() && has_fractional_float(*items);
    WhereClause out;
    for (const Value& item : *items) {
      if (item.is_null()) {
        with_null = true;
        continue;
      }
      if (as_equalities) ((out.text += out.text.empty() ? "(" : " OR ") += col) += " = "sv;
      else out.text += out.text.empty() ? std::string(col) + " IN (" : ", ";
      param_expr(item, ctx, out);
    }
    if (!out.text.empty()) out.text += ')';
    if (with_null) out.text = out.text.empty() ? std::string(col) + " IS NULL" : "(" + out.text + " OR " + std::string(col) + " IS NULL)";
    if (out.text.empty()) out.text = ctx.backend.false_text();
    return out;
  }

  Result<WhereClause> nin(const Value& v) const {
    Result<WhereClause> in_clause = in(v);
    if (!in_clause) return in_clause;
    if (in_clause->params.empty() && in_clause->text == ctx.backend.false_text())
      return text_clause(std::string(ctx.backend.true_text()));
    return not_true(std::move(in_clause).value());
  }

  Result<WhereClause> exists(const Value& v) const {
    bool want = truthy(v);
    if (ctx.alias.empty()) return text_clause(std::string(col) + (want ? " IS NOT NULL" : " IS NULL"));
    Result<std::string> p = presence_test(ctx.backend, ctx.alias, field);
    if (!p) return p.err();
    return text_clause(want ? std::move(p).value() : "NOT (" + p.value() + ")");
  }

  Result<WhereClause> negate(const Value& v) const {
    // "$not": {} negates no operator at all (not an equality with {}).
    const Object* inner_ops = v.if_object();
    if (inner_ops && inner_ops->empty()) return text_clause(std::string(ctx.backend.false_text()));
    Result<WhereClause> inner = cond_clause(v, col, field, ctx);
    if (!inner) return inner;
    // No condition holds for every row, so its negation holds for none;
    // dropping it instead would widen a read or a delete to the whole table.
    if (inner->empty()) return text_clause(std::string(ctx.backend.false_text()));
    return not_true(std::move(inner).value());
  }

  Result<WhereClause> regex(const Value& pattern) const {
    if (!pattern.is_string())
      return Err("$regex 需要字符串模式（字段 " + std::string(col) + "），拒绝静默丢弃该条件");
    const std::optional<InfixForm>& ci_form = ctx.backend.regex_ci_form();
    bool case_insensitive = false;
    std::string unsupported;
    if (const Value* options = ops.find("$options"); options && options->is_string()) {
      for (char flag : options->as_string()) {
        if (flag == 'i' && ci_form) case_insensitive = true;
        else unsupported += flag;
      }
    }
    if (!unsupported.empty()) {
      Status s = note(ctx, "$regex 的 $options 含后端 " + std::string(ctx.backend.name()) + " 无法表达的 flags（" +
                               unsupported + "），相应语义无法生效（字段 " + std::string(col) + "）");
      if (!s) return s.err();
    }
    WhereClause out;
    out.params.push_back(pattern);
    std::string ph;
    ctx.backend.append_placeholder(ph, ++ctx.counter);
    (case_insensitive ? *ci_form : ctx.backend.regex_form()).append(out.text, col, ph);
    return out;
  }

  Result<WhereClause> options_alone() const {
    if (ops.contains("$regex")) return WhereClause{};
    Status s = note(ctx, "$options 出现在没有 $regex 的条件中（字段 " + std::string(col) + "），该修饰符无法生效");
    if (!s) return s.err();
    return WhereClause{};
  }

  Result<WhereClause> apply(std::string_view op, const Value& v) const;
};

using OpFn = Result<WhereClause> (*)(const FieldOp&, const Value&);

struct OpEntry {
  std::string_view name;
  OpFn fn;
};

const std::array<OpEntry, 12> kOps = {{
    {"$eq", [](const FieldOp& f, const Value& v) { return f.eq(v); }},
    {"$exists", [](const FieldOp& f, const Value& v) { return f.exists(v); }},
    {"$gt", [](const FieldOp& f, const Value& v) { return f.binop(">", v); }},
    {"$gte", [](const FieldOp& f, const Value& v) { return f.binop(">=", v); }},
    {"$in", [](const FieldOp& f, const Value& v) { return f.in(v); }},
    {"$lt", [](const FieldOp& f, const Value& v) { return f.binop("<", v); }},
    {"$lte", [](const FieldOp& f, const Value& v) { return f.binop("<=", v); }},
    {"$ne", [](const FieldOp& f, const Value& v) { return f.ne(v); }},
    {"$nin", [](const FieldOp& f, const Value& v) { return f.nin(v); }},
    {"$not", [](const FieldOp& f, const Value& v) { return f.negate(v); }},
    {"$options", [](const FieldOp& f, const Value&) { return f.options_alone(); }},
    {"$regex", [](const FieldOp& f, const Value& v) { return f.regex(v); }},
}};

Result<WhereClause> FieldOp::apply(std::string_view op, const Value& v) const {
  for (const OpEntry& e : kOps)
    if (e.name == op) return e.fn(*this, v);
  return Err(std::string(kUnsupportedOperator) + std::string(op) + "（字段 " + std::string(col) +
             "；SQL 侧无法安全翻译，拒绝静默丢弃）");
}

constexpr std::array<std::string_view, 3> kLogical = {"$and", "$or", "$nor"};

Result<WhereClause> logical(std::string_view op, const Value& v, const Ctx& ctx) {
  const Array* items = v.if_array();
  if (!items) return Err(needs_array(op));
  if (op == "$nor" && items->empty()) return Err("$nor 需要非空数组");
  // No member can hold, so the OR of none matches no row; no clause at all
  // would match the whole table.
  if (op == "$or" && items->empty()) return text_clause(std::string(ctx.backend.false_text()));
  std::vector<WhereClause> parts;
  parts.reserve(items->size());
  size_t counter_before = ctx.counter;
  bool matches_all = false;
  for (const Value& item : *items) {
    Result<WhereClause> c = ctx.root(item);
    if (!c) return c.err();
    matches_all = matches_all || c->empty();
    parts.push_back(std::move(c).value());
  }
  // A member without condition matches every row, and so the OR of the
  // members does: "$nor" then matches none. Joining only the other members
  // would widen it. The members' bound values go, and with them their numbers.
  // "$or" matches every row, so it is no condition at all.
  if (op != "$and" && matches_all) {
    ctx.counter = counter_before;
    return op == "$nor" ? text_clause(std::string(ctx.backend.false_text())) : WhereClause{};
  }
  WhereClause joined = and_group(std::move(parts), op == "$and" ? "AND" : "OR");
  if (op != "$nor") return joined;
  return not_true(std::move(joined));
}

Result<WhereClause> field_member(const std::string& name, const Value& v, const Ctx& ctx) {
  if (ctx.rel_preds) {
    if (std::optional<Result<WhereClause>> rel = ctx.rel_preds->resolve(name, v, ctx.counter, ctx.warnings))
      return std::move(*rel);
  }
  std::optional<std::string> column = ctx.columns ? ctx.columns(name) : std::nullopt;
  if (!column)
    return Err("SQL 后端无法翻译字段 " + quoted(name) + " 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
  Result<std::string> col = column_expr(ctx, *column);
  if (!col) return col.err();
  return cond_clause(v, *col, name, ctx);
}

}  // namespace

void param_expr(const Value& value, const Ctx& ctx, WhereClause& out) {
  std::string ph;
  ctx.backend.append_placeholder(ph, ++ctx.counter);
  const std::optional<InfixForm>& form = ctx.backend.float_param_form();
  if (value.is_double() && form) form->append(out.text, ph, "");
  else out.text += ph;
  std::optional<long long> whole = ctx.backend.exact_int_floats() ? integral(value) : std::nullopt;
  out.params.push_back(whole ? Value(*whole) : value);
}

WhereClause and_group(std::vector<WhereClause>&& clauses, std::string_view joiner) {
  size_t count = 0, size = 0, params = 0;
  WhereClause* first = nullptr;
  for (WhereClause& c : clauses) {
    if (c.empty()) continue;
    if (!first) first = &c;
    ++count;
    size += c.text.size() + joiner.size() + 3;
    params += c.params.size();
  }
  if (count == 0) return {};
  if (count == 1) return std::move(*first);
  WhereClause out;
  out.text.reserve(size);
  out.params.reserve(params);
  out.text.append(count - 1, '(');
  bool leading = true;
  for (WhereClause& c : clauses) {
    if (c.empty()) continue;
    if (!leading) (((out.text += ' ') += joiner) += ' ');
    out.text += c.text;
    if (!leading) out.text += ')';
    leading = false;
    for (Value& p : c.params) out.params.push_back(std::move(p));
  }
  return out;
}

Result<WhereClause> Ctx::root(const Value& filter) const {
  if (filter.is_null()) return WhereClause{};
  const Object* obj = filter.if_object();
  if (!obj)
    return Err("filter 必须是对象或 null，收到 " + std::string(type_name(filter)) + "（拒绝静默按「无过滤」处理）");
  std::vector<WhereClause> parts;
  parts.reserve(obj->size());
  for (std::string_view op : kLogical) {
    const Value* v = obj->find(op);
    if (!v) continue;
    Result<WhereClause> c = logical(op, *v, *this);
    if (!c) return c.err();
    parts.push_back(std::move(c).value());
  }
  for (const auto& [name, v] : *obj) {
    if (!name.empty() && name[0] == '$') {
      if (std::find(kLogical.begin(), kLogical.end(), name) != kLogical.end()) continue;
      return Err(std::string(kUnsupportedOperator) + name + "（SQL 侧无法安全翻译，拒绝静默丢弃）");
    }
    Result<WhereClause> c = field_member(name, v, *this);
    if (!c) return c.err();
    parts.push_back(std::move(c).value());
  }
  return and_group(std::move(parts), "AND");
}

Result<WhereClause> cond_clause(const Value& value, std::string_view col, std::string_view field, const Ctx& ctx) {
  const Object* ops = value.if_object();
  static const Object kNoOps;
  FieldOp f{ctx, col, field, ops ? *ops : kNoOps};
  if (!ops) return f.eq(value);
  // Equality with an empty object, which no scalar column holds.
  if (ops->empty()) return text_clause(std::string(ctx.backend.false_text()));
  if (ops->size() == 1) {
    // The usual single operator: its clause as and_group would give it back.
    Result<WhereClause> c = f.apply(ops->begin()->first, ops->begin()->second);
    if (c && c->empty()) return WhereClause{};
    return c;
  }
  std::vector<WhereClause> parts;
  parts.reserve(ops->size());
  for (const auto& [op, v] : *ops) {
    Result<WhereClause> c = f.apply(op, v);
    if (!c) return c.err();
    parts.push_back(std::move(c).value());
  }
  return and_group(std::move(parts), "AND");
}

}  // namespace quorvel
