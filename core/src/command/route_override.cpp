#include "command/route_override.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace quorvel {

void apply_route_override(Value& result, const Value& route_override) {
  const Object* o = route_override.if_object();
  if (!o || o->empty()) return;
  const Value* source = o->find("source");
  const std::string* source_text =
      source && source->is_string() && !source->as_string().empty() ? &source->as_string() : nullptr;
  override_walk(result, source_text, o->find("namespace"));
}

namespace {

// Members of planning results that hand the caller's data back (the query
// tree and sort stage kept for post-processing, the documents an insert
// returns) and never hold a command: a relation, sort key or document field
// named "kind" beside one named "collection" must not gain location keys.
constexpr std::string_view kDataMembers[] = {"postprocess", "returns", "sort"};

bool is_data_member(std::string_view key) {
  return std::find(std::begin(kDataMembers), std::end(kDataMembers), key) != std::end(kDataMembers);
}

}  // namespace

void override_walk(Value& value, const std::string* source, const Value* ns) {
  if (Array* a = value.if_array()) {
    for (Value& e : *a) override_walk(e, source, ns);
    return;
  }
  Object* o = value.if_object();
  if (!o) return;
  if (o->contains("kind") && o->contains("collection")) {
    if (source) o->set("source", Value(*source));
    if (ns) o->set("namespace", *ns);
    // A command's members are the caller's data (filters, documents to
    // write, pipelines); a document that happens to hold "kind" and
    // "collection" must not gain location keys.
    return;
  }
  // Commands may sit anywhere else (steps of a mutation, a probe, a count
  // beside a list plan), so every other member is searched.
  for (auto& member : *o)
    if (!is_data_member(member.first)) override_walk(member.second, source, ns);
}

}  // namespace quorvel
