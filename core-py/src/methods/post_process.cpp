// Read post-processing of fetched documents and the dependencies that
// asynchronous computes add to a query.
#include <optional>

#include "args.h"
#include "computes/inject.h"
#include "computes/run/async.h"
#include "computes/run/sync.h"
#include "context.h"
#include "convert.h"
#include "errors.h"
#include "fns.h"
#include "methods/methods.h"
#include "pipeline/parse.h"
#include "pipeline/util.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

// A parsed query with its model's schema, and the shared borrow under which
// both stay valid.
struct QueryOnSchema {
  Borrow borrow;
  Ast ast;
  SchemaPtr schema;
};

// Parses the query, then looks up its model; empty with the Python error set.
std::optional<QueryOnSchema> parse_on_schema(PyObject* self, std::string_view gql) {
  Result<Ast> ast = parse_gql(gql);
  if (!ast) {
    raise_core_error(ast.error());
    return std::nullopt;
  }
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return std::nullopt;
  Result<SchemaPtr> schema = b.core().get(ast->model);
  if (!schema) {
    raise_core_error(schema.error());
    return std::nullopt;
  }
  return QueryOnSchema{std::move(b), std::move(ast).value(), std::move(schema).value()};
}

// The document and the context convert once the query is known to be good.
constexpr Signature kProcessNode{"process_node", arg::str("gql"), arg::object("doc"), arg::opt_object("ctx")};

PyObject* process_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kProcessNode.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, doc_arg, ctx_arg] = *bound;
  std::optional<QueryOnSchema> q = parse_on_schema(self, gql);
  if (!q) return nullptr;
  std::optional<Context> ctx;
  Value doc;
  if (!ctx_from(ctx_arg, ctx) || !value_arg(doc_arg, doc)) return nullptr;
  PyFnBridge fns(q->borrow.state());
  ReadPlan plan(std::move(q->ast.fields), std::move(q->ast.relations), *q->schema, q->borrow.core(), ctx_ptr(ctx));
  if (Status s = plan.apply(doc, &fns); !s) return fns.raise(s.error());
  return to_py(one_member("doc", std::move(doc)));
}

constexpr Signature kInjectDepends{"inject_depends", arg::str("gql")};

PyObject* inject_depends(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kInjectDepends.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql] = *bound;
  std::optional<QueryOnSchema> q = parse_on_schema(self, gql);
  if (!q) return nullptr;
  Result<std::vector<RelDep>> deps = collect_rel_deps(*q->schema);
  if (!deps) return raise_core_error(deps.error());
  // Without asynchronous computes there are no dependencies, so injecting
  // the ones just collected is the whole merge.
  InjectInfo record = inject_into_ast(q->ast.relations, *deps);
  Array rel_deps;
  rel_deps.reserve(deps->size());
  for (const RelDep& d : *deps) rel_deps.push_back(d.to_value());
  // Members are set one by one: a braced list would copy each value.
  Object out;
  out.set("ast", q->ast.to_value());
  out.set("injectInfo", record.to_value());
  out.set("relDeps", Value(std::move(rel_deps)));
  return to_py(Value(std::move(out)));
}

constexpr Signature kAsyncFnRefs{"async_fn_refs", arg::str("model"), arg::ctx()};

PyObject* async_fn_refs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kAsyncFnRefs.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [model, ctx] = *bound;
  return with_schema(self, model, [&](const Schema& schema) {
    Array refs;
    for (ComputeEntry& e : select_async_fns(schema, ctx_ptr(ctx))) refs.emplace_back(std::move(e.fn_ref));
    return to_py(Value(std::move(refs)));
  });
}

constexpr Signature kStripDepInjected{"strip_dep_injected", arg::json("inject_info"), arg::json("items")};

PyObject* strip_dep_injected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kStripDepInjected.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [info, items] = *bound;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  Array list = items.is_array() ? std::move(items.as_array()) : Array{};
  quorvel::strip_dep_injected(list, InjectInfo::from_value(info));
  return to_py(one_member("items", Value(std::move(list))));
}

}  // namespace

MethodArea post_process_methods() {
  static const MethodTable table{
      {kProcessNode, process_node,
       "按 gql 的选择集后处理一个已取回的文档：补默认值、调用同步计算列回调、递归处理所选关系、"
       "按 ctx 逐文档裁剪无权读取的字段，并去掉未选择的成员；返回 {\"doc\": ...}。"},
      {kInjectDepends, inject_depends,
       "解析 gql，把异步计算列依赖的关系及其字段注入查询树；返回注入后的 \"ast\"、"
       "注入记录 \"injectInfo\" 与依赖列表 \"relDeps\"。"},
      {kAsyncFnRefs, async_fn_refs,
       "按计算顺序返回 Host 需自行计算的异步计算列的 fn_ref；ctx 无权读取的计算列不列出。"},
      {kStripDepInjected, strip_dep_injected,
       "按注入记录（{\"inject\": {...}} 或其内层对象）从各文档移除为异步计算列额外取回的字段与关系；"
       "返回 {\"items\": [...]}。"},
  };
  return table;
}

}  // namespace quorvel::py
