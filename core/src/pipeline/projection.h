// The inclusion projection of a root query: what post-processing needs
// (relations, dependencies of host-computed fields) and nothing the context
// may not read. No projection means documents are fetched whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "pipeline/ast.h"
#include "pipeline/paths.h"
#include "schema/definition.h"

namespace quorvel {

struct Context;

// Expects the tree as pipeline assembly left it (object-field selections
// flattened). Never fails.
std::optional<Object> build_projection(const Ast& tree, const Schema& schema, const Context* ctx);

// Adds the dependency fields of every host-computed field (fn or asyncFn),
// whether selected or not; `dotted_roots` are roots selected through dotted
// paths, which a whole-member dependency must not override.
void append_compute_deps(PathSet& out, const Schema& schema, const PathSet& dotted_roots);

// Removes the paths, other than "_id", whose root is a declared field the
// context may not read: a projection never fetches a hidden value, not even
// for trimming to drop it afterwards.
void drop_unreadable_paths(PathSet& paths, const Schema& schema, const Context* ctx);

// Whether post-processing decides a selected name by the document's owner (a
// "creator" read rule under a context): the owner field must then be fetched,
// though it is returned only when selected.
bool reads_decided_by_owner(const Schema& schema, const Context* ctx, const std::vector<std::string>& fields,
                            const RelationList& relations);

}  // namespace quorvel
