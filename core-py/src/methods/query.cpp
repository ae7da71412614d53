// Read-path planning methods: list queries, paging, counts and existence
// checks.
#include <optional>
#include <vector>

#include "args.h"
#include "command/count.h"
#include "command/query.h"
#include "command/route_override.h"
#include "context.h"
#include "convert.h"
#include "dialect/ir.h"
#include "dialect/translate.h"
#include "errors.h"
#include "methods/methods.h"
#include "pipeline/parse.h"
#include "registry_object.h"
#include "route.h"
#include "translation_py.h"

namespace quorvel::py {

namespace {

// Parameters are used only when they form an object; anything else is none.
Object take_params(Value&& v) {
  // An array or object value moves out as is; a null, string, number or array parameter value
  // yields an empty object, so the planner is always handed an object.
  if (Object* o = v.if_object()) return std::move(*o);
  return {};
}

// The order of these arguments is the order of the tuple unpacked in plan_list, so a parameter
// added here must also be added to that binding.
constexpr Signature kPlanQuery{"plan_query", arg::str("gql"), arg::opt_json("params"), arg::ctx(),
                               arg::opt_json("route_override")};
// The new name also goes into the cache key, so plan_query and plan_query_one never share a cached
// plan for the same arguments.
constexpr auto kPlanQueryOne = kPlanQuery.renamed("plan_query_one");

using PlanFn = Result<QueryPlan> (*)(std::string_view, Object, const quorvel::Registry&, const Context*);

// Shared by plan_query and plan_query_one. The signature supplies the name and arguments and Plan
// supplies the planner. The steps are: bind, take a shared borrow, look up the cache, plan on a
// miss, convert, then store.
template <const auto& Sig, PlanFn Plan>
PyObject* plan_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = Sig.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, params, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The key is built from the method name, query text, params, context and route override, so
  // calls that differ in any one of them get separate entries.
  std::string key = plan_cache_key(Sig.name(), gql, params, ctx_ptr(ctx), route);
  if (PyObject* cached = b.state().plans.find(key)) return cached;
  // A null from find is either a miss or a failed lookup. Checking for a pending exception keeps
  // planning from running after a lookup error.
  if (PyErr_Occurred()) return nullptr;
  // The params are moved into the planner only after the key has been built from them.
  Result<QueryPlan> planned = Plan(gql, take_params(std::move(params)), b.core(), ctx_ptr(ctx));
  if (!planned) return raise_core_error(planned.error());
  // Here the route override is applied during conversion, after planning.
  PyObject* out = plan_to_py(std::move(planned).value().to_value(), route);
  // Only a successful conversion is cached. A null result leaves the Python error set and stores
  // nothing.
  if (out) b.state().plans.store(std::move(key), out);
  return out;
}

// The backend comes before gql and also goes into the cache key, so each backend caches its own
// translations.
constexpr Signature kPlanQuerySql{"plan_query_sql", arg::str("backend"), arg::str("gql"), arg::opt_json("params"),
                                  arg::ctx(), arg::opt_json("route_override")};

// The plan with its commands replaced by their translations under "sql". A
// two-phase plan's second command waits for the first phase's ids, so it
// cannot be translated yet: its item is null and the plan keeps "commands"
// for the host to fill and translate it. The translations go to Python
// straight from their statements; the plan keeps a null "sql" in their place.
struct Translated {
  // The planned value with "sql" set to null and, unless the plan is two-phase, without
  // "commands".
  Value plan;
  // One slot per command, in command order. The slot is empty for each command after the first in
  // a two-phase plan.
  std::vector<std::optional<Translation>> sql;
};

Result<Translated> plan_and_translate(Backend backend, Value plan, const quorvel::Registry& registry) {
  Object& out = plan.as_object();
  const Value* mode = out.find("mode");
  // A mode that is missing or is not a string counts as single-phase, so every command is
  // translated.
  bool two_phase = mode && mode->is_string() && mode->as_string() == "two_phase";
  const Array& commands = out.find("commands")->as_array();
  std::vector<std::optional<Translation>> translated;
  translated.reserve(commands.size());
  for (const Value& cmd : commands) {
    // Only the first command of a two-phase plan is translated. For two commands the result is
    // [translation, empty].
    if (two_phase && !translated.empty()) {
      translated.emplace_back();
      continue;
    }
    Result<Translation> sql = quorvel::translate_statements(backend, cmd, registry);
    // The first translation that fails aborts the whole call, so no partial plan is returned.
    if (!sql) return std::move(sql).error();
    translated.emplace_back(std::move(sql).value());
  }
  if (!two_phase) out.erase("commands");
  out.set("sql", Value());
  return Translated{std::move(plan), std::move(translated)};
}

PyObject* translated_to_py(const Translated& t, Backend backend) {
  PyBuilder b;
  PyObject* plan = b.value(t.plan);
  if (!plan) return nullptr;
  PyObject* sql = new_list(t.sql.size(), [&](size_t i) {
    // An empty slot becomes None, with a new reference owned by the list.
    return t.sql[i] ? translation_to_py(*t.sql[i], backend, b) : Py_NewRef(Py_None);
  });
  // The key is only made once the list exists, so a failed list skips straight to cleanup.
  PyObject* key = sql ? b.name("sql") : nullptr;
  // Replacing the member keeps its place among the plan's names.
  bool good = key && PyDict_SetItem(plan, key, sql) == 0;
  // PyDict_SetItem takes its own references, so the local key and list are released here whether
  // the insert succeeded or not.
  Py_XDECREF(key);
  Py_XDECREF(sql);
  // On any failure the half-built plan is dropped and null is returned with the error still set.
  if (!good) Py_CLEAR(plan);
  return plan;
}

// Unlike plan_list, this applies the route override to the plan value before translation, so the
// translated statements already reflect it.
PyObject* plan_query_sql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanQuerySql.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [backend_name, gql, params, ctx, route] = *bound;
  // An unknown backend name is rejected before the registry is borrowed.
  Result<Backend> backend = Backend::parse(backend_name);
  if (!backend) return raise_core_error(backend.error());
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // For example, a backend "postgres" gives "plan_query_sql postgres". This keeps the entry apart
  // from plan_query's key and from other backends.
  std::string method = std::string(kPlanQuerySql.name()) + ' ' + std::string(backend_name);
  std::string key = plan_cache_key(method, gql, params, ctx_ptr(ctx), route);
  if (PyObject* cached = b.state().plans.find(key)) return cached;
  if (PyErr_Occurred()) return nullptr;
  Result<QueryPlan> planned = quorvel::plan_query(gql, take_params(std::move(params)), b.core(), ctx_ptr(ctx));
  if (!planned) return raise_core_error(planned.error());
  Value plan = std::move(planned).value().to_value();
  // A null route_override leaves the plan exactly as planned.
  if (!route.is_null()) apply_route_override(plan, route);
  Result<Translated> out = plan_and_translate(*backend, std::move(plan), b.core());
  if (!out) return raise_core_error(out.error());
  PyObject* result = translated_to_py(*out, *backend);
  if (result) b.state().plans.store(std::move(key), result);
  return result;
}

constexpr Signature kResolvePage{"resolve_page", arg::str("gql"), arg::opt_json("params")};

// Has no context, cache or route override. The query is parsed only so its paging can be read.
PyObject* resolve_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kResolvePage.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, params] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Result<Ast> tree = parse_gql(gql);
  if (!tree) return raise_core_error(tree.error());
  // The page resolver returns a value directly, so parsing is the only step here that can fail.
  return to_py(quorvel::resolve_page(*tree, take_params(std::move(params))).to_value());
}

constexpr Signature kPlanQueryWithCount{"plan_query_with_count", arg::str("gql"), arg::opt_json("params"),
                                        arg::ctx(), arg::opt_number("total"), arg::opt_json("route_override")};

// Unlike plan_list, this result is never cached, because hasMore depends on the total passed in.
PyObject* plan_query_with_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanQueryWithCount.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, params, ctx, total, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Result<CountQueryPlan> planned =
      quorvel::plan_query_with_count(gql, take_params(std::move(params)), b.core(), ctx_ptr(ctx));
  if (!planned) return raise_core_error(planned.error());
  // The page is copied out because the next line consumes planned.
  const Page page = planned->page;
  Value out = std::move(planned).value().to_value();
  // An int beyond the float range reads as an infinity of its sign.
  out.as_object().set("hasMore", Value(total.value_or(0.0) > (page.page + 1) * page.page_size));
  return plan_to_py(std::move(out), route);
}

constexpr Signature kPlanCount{"plan_count", arg::str("model"), arg::opt_json("filter"), arg::ctx(),
                               arg::opt_json("route_override")};

PyObject* plan_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanCount.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, filter, ctx, route] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The filter is passed on as given, null included. The planner's result goes straight to
  // plan_to_py.
  return plan_to_py(quorvel::plan_count(model, std::move(filter), b.core(), ctx_ptr(ctx)), route);
}

constexpr Signature kPlanExists{"plan_exists", arg::str("model"), arg::opt_json("condition"),
                                arg::opt_json("route_override")};

// Takes no context, so owner conditions are not merged in here.
PyObject* plan_exists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kPlanExists.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, condition, route] = *bound;
  // A missing condition becomes an empty object, so the planner always gets an object.
  if (condition.is_null()) condition = Value(Object{});
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  return plan_to_py(quorvel::plan_exists(model, std::move(condition), b.core()), route);
}

}  // namespace

// The function-local static builds the table, and so its exception guards, once, on the first
// call.
MethodArea query_methods() {
  static const MethodTable table{
      {kPlanQuery, plan_list<kPlanQuery, quorvel::plan_query>,
       "解析 GQL 并规划查询：读权限与 owner 条件、asyncFn 依赖注入、管道与投影，"
       "选择 find / two_phase / aggregate 模式；返回 {collection, commands, mode, postprocess, sort}。"},
      {kPlanQueryOne, plan_list<kPlanQueryOne, quorvel::plan_query_one>,
       "同 plan_query，但查询未写 $limit 时限定为一条（@__core_one_limit__ = 1）。"},
      {kPlanQuerySql, plan_query_sql,
       "规划查询并把每条命令翻译为后端（mysql / postgres / sqlite）的 SQL，命令不经 Python 往返；"
       "返回 plan_query 的结果，其中 commands 换为 sql：按命令顺序，每项即 dialect_translate 对该命令的结果；"
       "two_phase 模式下第二条命令须先填入第一阶段的 _id，其 sql 项为 None，并保留 commands 供 Host 填入后翻译。"},
      {kResolvePage, resolve_page,
       "由 page/pageSize 参数（或 $skip/$limit 指令）推出页码与页大小（上限 5000，默认 50）；"
       "返回 {\"page\": ..., \"pageSize\": ...}。"},
      {kPlanQueryWithCount, plan_query_with_count,
       "规划列表查询及其总数命令（countCommand：仅根条件与 owner 条件）；给出 page/pageSize 时改写 "
       "skip/limit；hasMore = total > (page + 1) × pageSize（total 为 None 时按 0）。"},
      {kPlanCount, plan_count,
       "规划一条 countDocuments 命令：校验 filter，拒绝关系聚合谓词，按 ctx 合并 owner 条件；"
       "不检查读权限与 require-context。"},
      {kPlanExists, plan_exists,
       "规划一条只取 _id 的 findOne 命令，用于判断是否存在匹配文档；不接受 ctx，拒绝关系聚合谓词。"},
  };
  return table;
}

}  // namespace quorvel::py
