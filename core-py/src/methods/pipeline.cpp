// The diagnostic view of query planning: tokens, tree, pipeline, projection.
#include "args.h"
#include "context.h"
#include "convert.h"
#include "errors.h"
#include "methods/methods.h"
#include "pipeline/build.h"
#include "registry_object.h"

namespace quorvel::py {

namespace {

constexpr Signature kBuildPipeline{"build_pipeline", arg::str("gql"), arg::opt_json("params"), arg::ctx()};

PyObject* build_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = kBuildPipeline.bind(args, nargs, kwnames);
  if (!bound) return nullptr;
  auto& [gql, params, ctx] = *bound;
  // Anything but an object counts as no parameters.
  static const Object kNoParams;
  // A null or non-object params, including an omitted argument, binds to the empty kNoParams.
  const Object& param_map = params.is_object() ? params.as_object() : kNoParams;
  Borrow b = Borrow::shared(self);
  if (!b.ok()) return nullptr;
  // The view is built from the registered schemas under the shared borrow; a parse or planning
  // failure is raised as a core error.
  Result<Value> view = quorvel::build_pipeline_view(gql, param_map, b.core(), ctx_ptr(ctx));
  if (!view) return raise_core_error(view.error());
  return to_py(std::move(view).value());
}

}  // namespace

// Function-local static table, built once on the first call.
MethodArea pipeline_methods() {
  static const MethodTable table{
      {kBuildPipeline, build_pipeline,
       "解析 GQL 并构建聚合管道的诊断视图：返回 tokens（词法单元）、ast（解析所得查询树，"
       "对象字段展开之前）、pipeline（阶段列表）与 projection（投影，无则为 None）。"
       "不注入 owner 条件与计算列依赖，也不决定执行模式。"},
  };
  return table;
}

}  // namespace quorvel::py
