#include "schema/overlay.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvel {

namespace {

// Members merged entry by entry: an overlay entry replaces the base entry of
// its name whole, or is added.
constexpr std::string_view kMergedMaps[] = {"fields", "relations"};
// Members the overlay's value replaces, added when the base lacks them.
constexpr std::string_view kReplaced[] = {"read", "write", "idPrefix", "collection", "computes", "indexes"};

std::string_view name_of(const Value& definition) {
  const Value* name = definition.get("name");
  const std::string* text = name ? name->if_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

void merge_map(Object& result, const Object& overlay, std::string_view key) {
  Value* current = result.find(key);
  // Without the member in the base, the overlay's entries have nowhere to go.
  if (!current) return;
  Object merged = current->is_object() ? std::move(current->as_object()) : Object();
  if (const Value* entries = overlay.find(key); entries && entries->is_object())
    for (const auto& [name, definition] : entries->as_object()) merged.set(name, definition);
  *current = std::move(merged);
}

}  // namespace

Value merge_one(Value base, const Value& overlay) {
  const Object* over = overlay.if_object();
  Object* result = base.if_object();
  if (!over || !result) return base;
  for (std::string_view key : kMergedMaps) merge_map(*result, *over, key);
  for (std::string_view key : kReplaced)
    if (const Value* v = over->find(key)) result->set(std::string(key), *v);
  return base;
}

Value merge_schema(Value base, const Value& overlay) {
  Array* bases = base.if_array();
  const Array* overlays = overlay.if_array();
  Array out;
  out.reserve((bases ? bases->size() : 0) + (overlays ? overlays->size() : 0));

  // The first overlay definition of each name is the one that is used.
  std::unordered_map<std::string_view, const Value*> first_overlay;
  if (overlays)
    for (const Value& o : *overlays) first_overlay.emplace(name_of(o), &o);

  std::unordered_set<std::string> base_names;
  if (bases) {
    for (Value& b : *bases) {
      std::string name(name_of(b));
      auto it = first_overlay.find(name);
      out.push_back(it == first_overlay.end() ? std::move(b) : merge_one(std::move(b), *it->second));
      base_names.insert(std::move(name));
    }
  }
  if (overlays)
    for (const Value& o : *overlays)
      if (!base_names.contains(std::string(name_of(o)))) out.push_back(o);
  return out;
}

}  // namespace quorvel
