// The names this system reserves for itself: what the planners generate and
// the host or the translators recognise again. Written in one place so that a
// writer and its reader can never drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// The document field naming a document's creator; owner conditions and
// creator rules read it, inserts fill it.
inline constexpr std::string_view kOwnerField = "createdBy";

// Parameters the query planner adds, referenced as "@" + name.
inline constexpr std::string_view kOwnerParam = "__core_owner__";
inline constexpr std::string_view kOneLimitParam = "__core_one_limit__";
inline constexpr std::string_view kPageSkipParam = "__core_page_skip__";
inline constexpr std::string_view kPageLimitParam = "__core_page_limit__";

// Placeholders the host fills: the first phase's _id list in the second
// command of a two-phase plan, and the "_id" written by step N of a nested
// mutation ("{{step.N._id}}").
inline constexpr std::string_view kPhase1Ids = "{{phase1.ids}}";
inline std::string step_id_placeholder(size_t step) { return "{{step." + std::to_string(step) + "._id}}"; }

// Pipeline names. A relation lookup's variable is "rel_" + local field; an
// aggregate computed field joins under "_" + its name with the variable
// "aggv"; a relation predicate joins under "__rp" + index + "__" + relation;
// a grouped count runs in the facet "__rows".
inline constexpr std::string_view kRelVarPrefix = "rel_";
inline constexpr std::string_view kAggVar = "aggv";
inline constexpr std::string_view kComputeAsPrefix = "_";
inline constexpr std::string_view kProxyPrefix = "__rp";
inline constexpr std::string_view kRowsFacet = "__rows";

inline std::string rel_var(std::string_view local_field) { return std::string(kRelVarPrefix) += local_field; }
inline std::string compute_as(std::string_view compute) { return std::string(kComputeAsPrefix) += compute; }
inline std::string proxy_as(size_t index, std::string_view relation) {
  return ((std::string(kProxyPrefix) += std::to_string(index)) += "__") += relation;
}
inline bool is_proxy_as(std::string_view as) { return as.starts_with(kProxyPrefix); }

// The SQL column listing the fields a stored document has.
inline constexpr std::string_view kPresentColumn = "__present";

}  // namespace quorvel
