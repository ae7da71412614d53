// Read post-processing of fetched documents: defaults, synchronous computed
// fields, relation descent, per-document permission trimming, projection.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "computes/cache.h"
#include "computes/registry.h"
#include "error.h"
#include "json/value.h"
#include "permission.h"
#include "pipeline/ast.h"
#include "schema/registry.h"

namespace quorvel {

// Runs the synchronous computed fields in order over the whole current
// document, so that a later compute sees the results of earlier ones.
Status run_computes(Value& document, const Cache& cache, FnRegistry* fns);

// One level of a query's selection, prepared once for every document of a
// call: the flattened selection, the compute digest, the defaults to fill,
// the relations to descend into and the names to keep. The schema, the
// registry and the context must outlive it.
class ReadPlan {
 public:
  struct TopDefault {
    std::string name;
    Value value;
  };
  struct NestedDefault {
    std::string prefix;
    std::string sub;
    Value value;
  };
  struct RelationStep {
    std::string name;
    // A lookup failure is kept and reported by the first document that gets
    // this far, as processing that document step by step would.
    Result<SchemaPtr> target;
    bool keep_id = false;
    std::unique_ptr<ReadPlan> sub;
  };
  // A name the projection keeps, with the read rules that can still remove
  // it from one document.
  struct Keep {
    std::string name;
    // Held as the schema's optionals, so evaluating them copies no list.
    std::vector<const std::optional<RuleList>*> rules;
  };
  using Group = std::pair<std::string, std::vector<std::string>>;

  ReadPlan(std::vector<std::string> fields, RelationList relations, const Schema& schema, const Registry& registry,
           const Context* ctx);
  ReadPlan(ReadPlan&&) noexcept;
  ~ReadPlan();

  // Post-processes one document in place. On error the document may be
  // partly processed; the caller discards it.
  Status apply(Value& document, FnRegistry* fns) const;

  // The plan's steps, for a host that applies them to documents of its own
  // form (the Python binding does, for plain dicts); apply() is the
  // reference their result must equal.
  const Cache& computes() const { return cache_; }
  const std::vector<TopDefault>& top_defaults() const { return top_defaults_; }
  // Ordered by prefix, so each member object is filled at once.
  const std::vector<NestedDefault>& nested_defaults() const { return nested_defaults_; }
  const std::vector<RelationStep>& relations() const { return relations_; }
  const std::vector<Keep>& keeps() const { return keep_; }  // sorted by name
  // Dotted selections: prefix -> its sorted sub-names.
  const std::vector<Group>& groups() const { return groups_; }
  bool has_context() const { return ctx_ != nullptr; }
  // Whether each kept name survives the read rules on `document` (only its
  // owner member is read); empty without a context, when every name does.
  std::vector<bool> allowed_keeps(const Value& document) const;

 private:
  void plan_defaults(const std::vector<std::string>& needed, const Schema& schema);
  void plan_relations(RelationList& relations, const Schema& schema, const Registry& registry);
  void plan_projection(std::vector<std::string> kept, const Schema& schema);
  void fill_defaults(Object& doc) const;
  Status descend(Value& document, const RelationStep& step, FnRegistry* fns) const;
  void project(Value& document) const;

  const Context* ctx_;
  Cache cache_;
  std::vector<TopDefault> top_defaults_;
  std::vector<NestedDefault> nested_defaults_;
  std::vector<RelationStep> relations_;
  std::vector<Keep> keep_;  // sorted by name
  std::vector<Group> groups_;
};

// Post-processes one document against one level of a selection.
Status process_node(Value& document, const std::vector<std::string>& fields, const RelationList& relations,
                    const Schema& schema, const Context* ctx, const Registry& registry, FnRegistry* fns);

}  // namespace quorvel
