/*
 * Plans the scalar reads: a count, an existence check, and a list query paired with a count of its
 * total. Each plan validates its condition, looks up the schema, and refuses relation predicates,
 * because a single countDocuments or findOne command cannot join. The list-with-count plan parses
 * the query and binds the page directives into the tree and parameters. It then builds the count
 * from the root condition merged with the owner condition. Finally it plans the list from that
 * same changed tree and those same parameters.
 */
#include "command/count.h"

#include "command/cmd.h"
#include "command/query.h"
#include "permission.h"
#include "pipeline/directive.h"
#include "pipeline/parse.h"
#include "pipeline/read_rules.h"
#include "types.h"

namespace quorvel {

namespace {

// A scalar command cannot join, so a relation predicate would be dropped and
// the answer widened; refuse it instead.
constexpr std::string_view kCountRelationPredicate =
    "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query 并在调用方自行统计";
constexpr std::string_view kExistsRelationPredicate =
    "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query 并自行判断是否有结果";

constexpr std::string_view kListCountRelationPredicate =
    "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，请改用 query 并在调用方自行统计";

// Points the directive at `value`: through the parameter it already names,
// else through the reserved parameter.
void bind_page_directive(Ast& tree, Object& params, std::string_view key, std::string_view reserved,
                         Value value) {
  // When the tree already has the directive, it names a parameter, and that parameter receives the
  // value.
  if (auto it = tree.params.find(key); it != tree.params.end()) {
    params.set(std::string(param_name(it->second)), std::move(value));
    return;
  }
  // Otherwise the directive is added as a reference to the reserved parameter, and that parameter
  // is set.
  tree.params.emplace(std::string(key), param_reference(reserved));
  params.set(std::string(reserved), std::move(value));
}

// Shape errors are reported before the relation-predicate refusal.
Status check_scalar_condition(const Schema& schema, const Value& condition, std::string_view refusal) {
  if (Status s = validate_condition_shape(schema, condition); !s) return s;
  if (has_relation_predicate(schema, condition)) return Err(std::string(refusal));
  return ok();
}

}  // namespace

// A count reveals as much as the list it counts, so it passes the same gate
// and read checks as the query.
Result<Value> plan_count(std::string_view model, Value filter, const Registry& registry, const Context* ctx) {
  // The gate is checked first, so a caller who fails it gets that error whatever the model or
  // filter.
  if (Status s = require_context_gate(registry, ctx); !s) return s.err();
  // A null filter means count everything: it skips both condition checks, though the readability
  // check below still sees the null filter.
  const bool given = !filter.is_null();
  if (given)
    if (Status s = validate_condition(filter); !s) return s.err();
  Result<SchemaPtr> schema = registry.get(model);
  if (!schema) return schema.err();
  if (given)
    if (Status s = check_scalar_condition(**schema, filter, kCountRelationPredicate); !s) return s.err();
  if (!can_read_schema(**schema, ctx)) return Err(std::string(kReadDenied));
  if (Status s = check_condition_readable(**schema, ctx, filter); !s) return s.err();
  // An absent filter becomes an empty object before the owner condition is merged in.
  Value condition = given ? std::move(filter) : Value(Object{});
  condition = merge_owner_condition(**schema, ctx, std::move(condition));
  // When the merge yields null, the condition goes back to an empty object, so the command always
  // gets an object filter.
  if (condition.is_null()) condition = Value(Object{});
  return cmd_count_documents(**schema, std::move(condition));
}

// This plan takes no context, so it runs no gate, read or owner check.
Result<Value> plan_exists(std::string_view model, Value condition, const Registry& registry) {
  if (Status s = validate_condition(condition); !s) return s.err();
  Result<SchemaPtr> schema = registry.get(model);
  if (!schema) return schema.err();
  if (Status s = check_scalar_condition(**schema, condition, kExistsRelationPredicate); !s) return s.err();
  // The projection keeps only "_id", set to 1, so the matched document carries as little as
  // possible.
  return cmd_find_one(**schema, std::move(condition), Value(Object{{"_id", Value(1)}}));
}

// Consumes the plan: the list plan's value gains a "countCommand" member beside its own.
Value CountQueryPlan::to_value() && {
  Value out = std::move(list).to_value();
  out.as_object().set("countCommand", std::move(count_command));
  return out;
}

Result<CountQueryPlan> plan_query_with_count(std::string_view gql, Object params, const Registry& registry,
                                             const Context* ctx) {
  Result<Ast> tree = parse_gql(gql);
  if (!tree) return tree.err();
  Result<SchemaPtr> found = registry.get(tree->model);
  if (!found) return found.err();
  const Schema& schema = **found;

  // The skip is page times page size, so page 2 with size 20 binds skip 40 and limit 20.
  const Page page = resolve_page(*tree, params);
  // Directives are bound only when the caller passed "page" or "pageSize"; otherwise the query's
  // own skip and limit stay as written.
  if (params.contains("page") || params.contains("pageSize")) {
    bind_page_directive(*tree, params, "skip", kPageSkipParam, page_number(page.page * page.page_size));
    bind_page_directive(*tree, params, "limit", kPageLimitParam, page_number(page.page_size));
  }

  // The root condition directive, resolved against the parameters; when it is absent the count
  // covers everything, limited only by the owner condition.
  const Value* root_condition = directive_value(tree->params, "condition", params);
  Value count_condition =
      merge_owner_condition(schema, ctx, root_condition ? *root_condition : Value(Object{}));
  if (count_condition.is_null()) count_condition = Value(Object{});
  // The list applies relation predicates through joins; a count cannot, and
  // its total would disagree with the items.
  if (has_relation_predicate(schema, count_condition)) return Err(std::string(kListCountRelationPredicate));

  // Planned after the page binding, so the list sees the skip and limit directives added to the
  // tree and parameters.
  Result<QueryPlan> list = plan_query_ast_mut(*tree, params, registry, ctx);
  if (!list) return list.err();
  // The resolved page is returned with the plan, so the caller can report it beside the total.
  return CountQueryPlan{std::move(list).value(), cmd_count_documents(schema, std::move(count_condition)), page};
}

}  // namespace quorvel
